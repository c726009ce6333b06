#include <gtest/gtest.h>

#include "telvo/db/commands/script_engine_features.h"
#include "telvo/scripting/engine.h"

namespace telvo {
namespace {

TEST(ScriptEngineFeaturesRegistrationTest, AnswersForTheProcesssEngine) {
    ScriptEngine* const previous = globalScriptEngine;
    globalScriptEngine = nullptr;
    EXPECT_FALSE(scriptEngineFeatures().hasScriptEngine());
    EXPECT_FALSE(scriptEngineFeatures().scriptEngineUtf8());
    ScriptEngine engine;
    globalScriptEngine = &engine;
    EXPECT_TRUE(scriptEngineFeatures().hasScriptEngine());
    EXPECT_TRUE(scriptEngineFeatures().scriptEngineUtf8());
    globalScriptEngine = previous;
}

}  // namespace
}  // namespace telvo
