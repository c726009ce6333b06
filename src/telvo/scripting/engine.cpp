// The script engine's ties to the operations it runs for, registered at
// start-up: a kill stops the scripts of the process's engine
// (globalScriptEngine), when one is set up; scopes register under the id of
// the calling thread's operation; and every crossing between native and
// script code asks whether that operation was killed or passed its time
// limit, so that no script outlives its operation.
#include "telvo/scripting/engine.h"

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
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

// "" on a thread that runs no operation.
const char* operationInterruptReason() {
    Client* client = currentClientOrNull();
    CurOp* op = client ? client->curop() : nullptr;
    return op ? killCurrentOp.interruptReason(*op) : "";
}

unsigned currentOperationId() {
    Client* client = currentClientOrNull();
    return client && client->curop() ? client->curop()->opNum() : 0;
}

std::uint64_t operationTimeLeftMillis() {
    Client* client = currentClientOrNull();
    if (!client || !client->curop())
        return 0;
    const std::uint64_t micros = client->curop()->remainingMaxTimeMicros();
    return micros == 0 ? 0 : (micros + 999) / 1000;
}

const bool scriptEngineKillOpHooksRegistered = [] {
    setKillOpScriptHooks(&scriptEngineKillOpHooks);
    ScriptEngine::setCheckInterruptCallback(operationInterruptReason);
    ScriptEngine::setGetCurrentOpIdCallback(currentOperationId);
    ScriptEngine::setOperationTimeLeftCallback(operationTimeLeftMillis);
    return true;
}();

}  // namespace
}  // namespace telvo
