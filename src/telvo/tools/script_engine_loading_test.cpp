// The program maps V8 only when it makes a script engine: the tools' test
// binary, like telvoadmin, links the scripting library but not the engine
// module, so a child of it shows what the tool's own process holds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/shared_library.h"
#include "telvo/scripting/engine.h"
#include "telvo/scripting/engine_module.h"
#include "telvo/tools/admin_tool.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

constexpr const char* kScriptEngineLoadingV8Library = "libnode.so.108";

// Exit codes of the child, one per step that can go wrong.
enum ScriptEngineLoadingStep {
    kScriptEngineLoadingDone = 0,
    kScriptEngineLoadingV8AtStart = 10,
    kScriptEngineLoadingCheckFailed,
    kScriptEngineLoadingV8AfterCheck,
    kScriptEngineLoadingNoEngine,
    kScriptEngineLoadingNotMapped,
    kScriptEngineLoadingScriptFailed,
};

bool scriptEngineLoadingV8Mapped() {
    return platform::SharedLibrary::isLoaded(kScriptEngineLoadingV8Library) ||
           platform::SharedLibrary::isLoaded(kV8EngineModuleName);
}

// In a child: the upgrade check over an empty data directory, then the
// engine's setup and one script; exits with the step that failed.
void runCheckThenSetUpScriptEngine(const std::string& dbpath) {
    if (scriptEngineLoadingV8Mapped())
        std::_Exit(kScriptEngineLoadingV8AtStart);
    toolGlobalParams.useDirectClient = false;
    storageGlobalParams.dbpath = dbpath;
    upgradeCheckRequested = true;
    AdminTool tool;
    if (tool.run() != 0)
        std::_Exit(kScriptEngineLoadingCheckFailed);
    if (scriptEngineLoadingV8Mapped())
        std::_Exit(kScriptEngineLoadingV8AfterCheck);

    ScriptEngine::setup();
    if (!globalScriptEngine)
        std::_Exit(kScriptEngineLoadingNoEngine);
    if (!platform::SharedLibrary::isLoaded(kScriptEngineLoadingV8Library) ||
        !platform::SharedLibrary::isLoaded(kV8EngineModuleName))
        std::_Exit(kScriptEngineLoadingNotMapped);
    std::unique_ptr<Scope> scope = globalScriptEngine->newScope();
    if (!scope->exec("answer = 6 * 7", "answer", false, true, false) || scope->getNumber("answer") != 42)
        std::_Exit(kScriptEngineLoadingScriptFailed);
    std::_Exit(kScriptEngineLoadingDone);
}

TEST(ScriptEngineLoadingTest, TheUpgradeCheckLeavesV8UnmappedAndTheEngineSetupMapsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unittest::TempDir dir("datadir");
    EXPECT_EXIT(runCheckThenSetUpScriptEngine(dir.path().string()),
                ::testing::ExitedWithCode(kScriptEngineLoadingDone), "");
}

}  // namespace
}  // namespace telvo
