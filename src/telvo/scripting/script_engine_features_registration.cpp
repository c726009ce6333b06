// The script engine's answers to the "features" command, registered at
// start-up: whether the process has an engine (globalScriptEngine) and
// whether it handles UTF-8.
#include <memory>

#include "telvo/db/commands/script_engine_features.h"
#include "telvo/scripting/engine.h"

namespace telvo {
namespace {

class GlobalScriptEngineFeatures final : public ScriptEngineFeatures {
public:
    bool hasScriptEngine() override {
        return globalScriptEngine != nullptr;
    }
    bool scriptEngineUtf8() override {
        return globalScriptEngine && globalScriptEngine->utf8Ok();
    }
};

const bool globalScriptEngineFeaturesRegistered = [] {
    setScriptEngineFeatures(std::make_unique<GlobalScriptEngineFeatures>());
    return true;
}();

}  // namespace
}  // namespace telvo
