#include "telvo/util/stacktrace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/unittest/log_capture.h"

namespace telvo {

// External linkage so that the frames carry this name, one instance per
// thread of the tests; the call through a volatile pointer keeps the
// recursion from folding into a loop.
template <int Thread>
__attribute__((noinline)) int traceAtDepth(int depth) {
    if (depth == 0) {
        std::ostringstream unused;
        printStackTrace(unused);
        return 0;
    }
    int (*volatile next)(int) = traceAtDepth<Thread>;
    return next(depth - 1) + 1;
}

namespace {

constexpr int kDeeperThanATrace = 30;
constexpr std::size_t kFramesPerTrace = 20;

TEST(StackTraceTest, ADeepStackPrintsItsInnermost20FramesInColumns) {
    unittest::LogCapture logs;
    std::ostringstream given;
    EXPECT_EQ(kDeeperThanATrace, traceAtDepth<1>(kDeeperThanATrace));
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(kFramesPerTrace, lines.size());
    const std::size_t symbolColumn = lines[0].find("int telvo::traceAtDepth<1>(int)+0x");
    ASSERT_NE(std::string::npos, symbolColumn) << lines[0];
    for (const std::string& line : lines)
        EXPECT_EQ(symbolColumn, line.find("int telvo::traceAtDepth<1>(int)+0x")) << line;
    EXPECT_EQ("", given.str());
}

TEST(StackTraceTest, TracesOfTwoThreadsDoNotInterleave) {
    unittest::LogCapture logs;
    std::thread a([] { traceAtDepth<1>(kDeeperThanATrace); });
    std::thread b([] { traceAtDepth<2>(kDeeperThanATrace); });
    a.join();
    b.join();
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(2 * kFramesPerTrace, lines.size());
    for (std::size_t block = 0; block < 2; ++block) {
        const std::size_t first = block * kFramesPerTrace;
        const bool isA = lines[first].find("traceAtDepth<1>") != std::string::npos;
        for (std::size_t i = first; i < first + kFramesPerTrace; ++i)
            EXPECT_NE(std::string::npos, lines[i].find(isA ? "traceAtDepth<1>" : "traceAtDepth<2>")) << lines[i];
    }
}

TEST(StackTraceTest, LogStackTraceLogsTheMessageFirst) {
    unittest::LogCapture logs;
    logStackTrace("before the frames");
    const std::vector<std::string> lines = logs.lines();
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ("before the frames", lines[0]);
}

}  // namespace
}  // namespace telvo
