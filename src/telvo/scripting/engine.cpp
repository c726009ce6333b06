// The script engine's part of kill-op, registered at start-up: a kill stops
// the scripts of the process's engine (globalScriptEngine), when one is set
// up.
#include "telvo/scripting/engine.h"

#include "telvo/db/operation/kill_current_op.h"

namespace telvo {
namespace {

class ScriptEngineKillOpHooks final : public KillOpScriptHooks {
public:
    void interrupt(unsigned opId) override {
        if (globalScriptEngine)
            globalScriptEngine->interrupt(opId);
    }
    void interruptAll() override {
        if (globalScriptEngine)
            globalScriptEngine->interruptAll();
    }
};

ScriptEngineKillOpHooks scriptEngineKillOpHooks;

const bool scriptEngineKillOpHooksRegistered = [] {
    setKillOpScriptHooks(&scriptEngineKillOpHooks);
    return true;
}();

}  // namespace
}  // namespace telvo
