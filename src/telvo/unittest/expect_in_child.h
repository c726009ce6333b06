// expectInChild: runs a test body in a child process and passes when the
// body records no test failure, so that a body that crashes (a stack
// overflow, a fatal assertion) or must not leave state behind in the test
// binary fails its test instead of ending the binary. The child starts
// afresh (death_test_style "threadsafe"): it carries none of the threads
// earlier tests left running. Its failures are printed on its standard
// error, which the parent shows. The child ends without the process's exit,
// so that whatever the parent owns (a data directory) is left to the
// parent. For tests only.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "telvo/foundation/assert_util.h"

namespace telvo::unittest {

inline void expectInChild(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child's failures are gathered and printed on the standard
            // error, which the parent shows; their number is the exit code.
            ::testing::TestPartResultArray results;
            int failed = 0;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                try {
                    body();
                } catch (const DBException& e) {
                    ADD_FAILURE() << "exception: " << e.toString();
                }
            }
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                if (result.failed()) {
                    ++failed;
                    std::cerr << result.file_name() << ":" << result.line_number() << ": " << result.summary()
                              << std::endl;
                }
            }
            std::cerr.flush();
            std::_Exit(std::min(failed, 100));
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace telvo::unittest
