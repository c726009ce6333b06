// Runs a test body in a child process and passes when the body records no
// test failure: for commands that exist only in a process started with a
// switch, whose registration must not leak into the other tests of the
// binary. The body's failures are printed by the child. The child ends
// without the process's exit: its parent owns the data directory. For
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/initializer.h"

namespace telvo::unittest {

inline void expectInChild(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                body();
            } catch (const DBException& e) {
                ADD_FAILURE() << "exception: " << e.toString();
            }
            std::cerr.flush();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs the start-up initializers, after the caller has set its switches.
inline void runStartUpInitializers() {
    if (!runGlobalInitializers(InitializerContext::ArgumentVector{"prog"}, {}).isOK())
        std::_Exit(100);
}

}  // namespace telvo::unittest
