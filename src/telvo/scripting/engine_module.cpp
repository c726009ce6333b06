#include "telvo/scripting/engine_module.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/platform/shared_library.h"
#include "telvo/scripting/bench_run.h"

namespace telvo {

std::unique_ptr<ScriptEngine> makeScriptEngineFromModule(const std::string& moduleName) {
    std::string error;
    const std::unique_ptr<platform::SharedLibrary> module = platform::SharedLibrary::open(moduleName, &error);
    if (!module)
        uassertFailed(ErrorCode::FileNotOpen, "cannot load the script engine module " + moduleName + ": " + error);
    void* const entryPoint = module->findSymbol(kV8EngineEntryPoint, &error);
    if (!entryPoint)
        uassertFailed(ErrorCode::FileNotOpen,
                      "the script engine module " + moduleName + " has no entry point " + kV8EngineEntryPoint +
                          ": " + error);
    using EntryPoint = decltype(&telvoCreateV8ScriptEngine);
    return std::unique_ptr<ScriptEngine>(reinterpret_cast<EntryPoint>(entryPoint)());
}

void ScriptEngine::setup() {
    registerBenchmarkNatives();
    if (!globalScriptEngine)
        globalScriptEngine = makeScriptEngineFromModule().release();
}

}  // namespace telvo
