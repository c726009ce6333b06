/*
 * Checks that process ids agree with the platform's and stay unsigned in their printed and widened
 * forms, and that findIgnoreCase returns a pointer to the first match or null.
 */
#include "telvo/foundation/process_id.h"

#include <gtest/gtest.h>

#include <sstream>

#include "telvo/util/find_ignore_case.h"

namespace telvo {
namespace {

TEST(ProcessIdTest, CurrentIsTheLiveProcess) {
    const ProcessId current = ProcessId::getCurrent();
    EXPECT_GT(current.asUInt32(), 0u);
    EXPECT_EQ(platform::currentProcessId(), current.toNative());
    EXPECT_EQ(current.asUInt32(), ProcessId::getCurrent().asUInt32());
}

TEST(ProcessIdTest, PrintsUnsigned) {
    // 4000000000 exceeds int's maximum, so the native value is -294967296; widening it with its
    // sign would break the checks below.
    const ProcessId large = ProcessId::fromNative(static_cast<int>(4000000000u));
    EXPECT_EQ("4000000000", large.toString());
    EXPECT_EQ(4000000000u, large.asUInt32());
    EXPECT_EQ(4000000000LL, large.asInt64());
    std::ostringstream stream;
    stream << large;
    EXPECT_EQ("4000000000", stream.str());
}

TEST(FindIgnoreCaseTest, Table) {
    const char* hello = "Hello World";
    EXPECT_EQ(hello + 6, findIgnoreCase(hello, "WORLD"));
    EXPECT_EQ(hello, findIgnoreCase(hello, "hello"));
    EXPECT_EQ(hello, findIgnoreCase(hello, ""));
    // The 'o' at index 4 must win over the one at 7.
    EXPECT_EQ(hello + 4, findIgnoreCase(hello, "O"));
    EXPECT_EQ(nullptr, findIgnoreCase("abc", "abd"));
    EXPECT_EQ(nullptr, findIgnoreCase("abc", "abcd"));
    EXPECT_EQ(nullptr, findIgnoreCase("", "a"));
}

}  // namespace
}  // namespace telvo
