// ScriptEngineFeatures: what the "features" command asks of the process's
// script engine, which the scripting area owns. The default answers for a
// process without a script engine; scripting derives from it and registers
// its answers at start-up (see HookSlot). Asked on the command's thread.
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/hook_slot.h"

namespace telvo {

class ScriptEngineFeatures {
public:
    virtual ~ScriptEngineFeatures() = default;

    // A script engine is set up in this process.
    virtual bool hasScriptEngine() {
        return false;
    }
    // The engine handles UTF-8 text; asked only when there is an engine.
    virtual bool scriptEngineUtf8() {
        return false;
    }
};

inline ScriptEngineFeatures& scriptEngineFeatures() {
    return hookSlot<ScriptEngineFeatures>().get();
}

inline std::unique_ptr<ScriptEngineFeatures> setScriptEngineFeatures(std::unique_ptr<ScriptEngineFeatures> features) {
    return hookSlot<ScriptEngineFeatures>().set(std::move(features));
}

}  // namespace telvo
