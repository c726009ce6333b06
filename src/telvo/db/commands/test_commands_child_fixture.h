// TestCommandsChildTest: for the commands that exist only in a process
// started with test commands on. Each case runs in a child (EXPECT_EXIT)
// that sets the switch and runs the start-up initializers; the child's exit
// code is the number of expectations that failed, each printed. The child
// ends without running the process's exit: its parent owns the data
// directory. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/initializer.h"

namespace telvo::unittest {

class TestCommandsChildTest : public CommandTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        CommandTest::SetUp();
    }

    static void startWithTestCommands() {
        enableTestCommands = 1;
        if (!runGlobalInitializers(InitializerContext::ArgumentVector{"prog"}, {}).isOK())
            std::_Exit(100);
    }

    int failures = 0;
    void expect(bool ok, const std::string& what) {
        if (!ok) {
            std::cerr << "expectation failed: " << what << std::endl;
            ++failures;
        }
    }
};

}  // namespace telvo::unittest
