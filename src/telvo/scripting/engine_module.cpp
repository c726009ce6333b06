/*
 * Opens the engine's library at run time, calls its C entry point, and keeps the first engine
 * setup makes as the global one.
 */
#include "telvo/scripting/engine_module.h"

#include "telvo/scripting/bench_run.h"
#include "telvo/util/runtime_library.h"

namespace telvo {

std::unique_ptr<ScriptEngine> makeScriptEngineFromModule(const std::string& moduleName) {
    const char* const role = "the script engine module";
    // This handle is destroyed on return while the engine lives on, so the library must stay
    // mapped without it.
    const std::unique_ptr<platform::SharedLibrary> module = openRuntimeLibrary(role, moduleName);
    using EntryPoint = decltype(&telvoCreateV8ScriptEngine);
    const auto entryPoint = reinterpret_cast<EntryPoint>(findRuntimeLibrarySymbol(*module, role, kV8EngineEntryPoint));
    return std::unique_ptr<ScriptEngine>(entryPoint());
}

void ScriptEngine::setup() {
    registerBenchmarkNatives();
    if (!globalScriptEngine)
        globalScriptEngine = makeScriptEngineFromModule().release();
}

}  // namespace telvo
