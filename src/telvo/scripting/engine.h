// ScriptEngine: the process's server-side script engine as the rest of the
// library reaches it. globalScriptEngine is null while scripting is not set
// up; the kill-operation machinery stops running scripts through it.
//
// The engine is created once at start-up and lives until the process ends;
// interrupt and interruptAll may be called from any thread.
#pragma once

#include <atomic>

namespace telvo {

class ScriptEngine {
public:
    ScriptEngine() = default;
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;
    virtual ~ScriptEngine() = default;

    // Stops the scripts that run for the operation with that number; the base
    // engine runs none.
    virtual void interrupt(unsigned opId) {
        (void)opId;
    }
    // Stops every running script.
    virtual void interruptAll() {}
    // Whether scripts may hold UTF-8 text; the engines of this system do.
    virtual bool utf8Ok() const {
        return true;
    }
};

inline ScriptEngine* globalScriptEngine = nullptr;

// Scope: a script context. Every scope loads a database's stored functions
// ("<db>.system.js") lazily and reloads them when the process-wide version
// of stored functions has moved since its last load; a write to any
// ".system.js" collection moves it, through the storage layer's notice of
// changed stored functions, which scripting registers at start-up. The
// version is an atomic counter.
class Scope {
public:
    // Every scope reloads the stored functions before its next use.
    static void storedFunctionsChanged();
    static long long lastVersion();

private:
    static std::atomic<long long> _lastVersion;
};

}  // namespace telvo
