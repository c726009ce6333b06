/*
 * Checks that the registered feature answers follow globalScriptEngine as it changes: both are
 * false while it is null and true once an engine is set.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/script_engine_features.h"
#include "telvo/scripting/engine.h"

namespace telvo {
namespace {

class ScopelessScriptEngine final : public ScriptEngine {
    std::unique_ptr<Scope> createScopeImpl() override {
        return nullptr;
    }
};

TEST(ScriptEngineFeaturesRegistrationTest, AnswersForTheProcesssEngine) {
    ScriptEngine* const previous = globalScriptEngine;
    globalScriptEngine = nullptr;
    EXPECT_FALSE(scriptEngineFeatures().hasScriptEngine());
    EXPECT_FALSE(scriptEngineFeatures().scriptEngineUtf8());
    ScopelessScriptEngine engine;
    globalScriptEngine = &engine;
    EXPECT_TRUE(scriptEngineFeatures().hasScriptEngine());
    EXPECT_TRUE(scriptEngineFeatures().scriptEngineUtf8());
    // The engine is a local, so the old pointer goes back before it is destroyed.
    globalScriptEngine = previous;
}

}  // namespace
}  // namespace telvo
