// The engine module's entry point (engine_module.h).
#include "telvo/scripting/engine_module.h"
#include "telvo/scripting/engine_v8.h"

extern "C" telvo::ScriptEngine* telvoCreateV8ScriptEngine() {
    return new telvo::V8ScriptEngine();
}
