// Test support: the one V8 engine of a test process and new scopes of it.
// The engine's monitor thread ends at exit. For tests only.
#pragma once

#include <memory>
#include <string>

#include "telvo/scripting/engine_v8.h"

namespace telvo::unittest {

inline V8ScriptEngine& v8TestEngine() {
    static V8ScriptEngine engine;
    return engine;
}

inline std::unique_ptr<V8Scope> newTestV8Scope() {
    return std::make_unique<V8Scope>(&v8TestEngine());
}

// The text of a script expression's value in scope, or "error: " and the
// message of what it throws; empty when the evaluation itself fails.
inline std::string scriptTextOf(V8Scope& scope, const std::string& expression) {
    const std::string code = "try { __testText = String(" + expression +
                             ") } catch (e) { __testText = 'error: ' + (e instanceof Error ? e.message : e) }";
    if (!scope.exec(code, "expression", false, true, false))
        return "";
    return scope.getString("__testText");
}

}  // namespace telvo::unittest
