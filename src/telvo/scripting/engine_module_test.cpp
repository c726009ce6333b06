#include "telvo/scripting/engine_module.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// A module that cannot serve is refused with an error naming the file: one
// that is not there, and a library without the entry point.
TEST(ScriptEngineModuleTest, RefusesAModuleThatIsMissingOrHasNoEntryPoint) {
    const struct {
        const char* module;
        const char* expected;
    } refusals[] = {
        {"/nonexistent/folder/libtelvo_v8_engine.so",
         "cannot load the script engine module /nonexistent/folder/libtelvo_v8_engine.so: "},
        {"libtelvo_no_such_engine.so", "cannot load the script engine module libtelvo_no_such_engine.so: "},
        {"libc.so.6", "the script engine module libc.so.6 lacks telvoCreateV8ScriptEngine: "},
    };
    for (const auto& refusal : refusals) {
        try {
            makeScriptEngineFromModule(refusal.module);
            ADD_FAILURE() << refusal.module << " made an engine";
        } catch (const DBException& e) {
            EXPECT_EQ(static_cast<int>(ErrorCode::FileNotOpen), e.getCode()) << refusal.module;
            EXPECT_EQ(0u, std::string(e.what()).find(refusal.expected)) << e.what();
        }
    }
}

}  // namespace
}  // namespace telvo
