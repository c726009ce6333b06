// Runs a test body in a child process and passes when the body records no
// test failure, and lists a document's elements: for commands that exist only in a process started with a
// switch, whose registration must not leak into the other tests of the
// binary. The body's failures are printed by the child. The child ends
// without the process's exit: its parent owns the data directory. For
// tests only.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/initializer.h"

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

// The elements of a document or array, in order.
inline std::vector<BSONElement> elementsOf(const BSONObj& obj) {
    std::vector<BSONElement> out;
    for (BSONObjIterator it(obj); it.hasMore();)
        out.push_back(it.next());
    return out;
}

// Runs the start-up initializers, after the caller has set its switches.
inline void runStartUpInitializers() {
    if (!runGlobalInitializers(InitializerContext::ArgumentVector{"prog"}, {}).isOK())
        std::_Exit(100);
}

}  // namespace telvo::unittest
