/*
 * Checks the prime, hex dump and byte-order helpers, the prefix and suffix tests and the trace
 * levels against known results. Table cases run under SCOPED_TRACE, so that a failure names its
 * input. Trace levels outlive a test, so the trace tests use names of their own and set them back
 * to 0 at the end.
 */
#include "telvo/util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "telvo/util/telvoutils/str.h"
#include "telvo/util/trace.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

TEST(UtilTest, PrimeFunctions) {
    // 2 is prime but even, so its next is 3. Squares probe the divisor bound: from 7920 the search
    // must reject 7921, which is 89 * 89, then 7923 and 7925, and stop at 7927.
    const struct {
        int n;
        bool prime;
        int next;
    } cases[] = {
        {0, true, 1},  {1, true, 1},   {2, true, 3},   {3, true, 3},   {4, false, 5},
        {6, false, 7}, {8, false, 11}, {9, false, 11}, {13, true, 13}, {17, true, 17},
        {25, false, 29}, {7919, true, 7919}, {7920, false, 7927},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(c.prime, isPrime(c.n));
        EXPECT_EQ(c.next, nextPrime(c.n));
    }
}

TEST(UtilTest, HexDumpText) {
    const unsigned char bytes[] = {10, 5, 255};
    EXPECT_EQ("0a 05 ff ", hexDumpText(bytes, 3));
    EXPECT_EQ("", hexDumpText(bytes, 0));

    const std::vector<unsigned char> large(999999, 0xab);
    EXPECT_EQ(999999u * 3, hexDumpText(large.data(), 999999).size());
    // The buffer holds 999,999 bytes, so this call relies on the length being refused before the
    // bytes are read.
    EXPECT_TRUE(unittest::failsVerify([&] { hexDumpText(large.data(), 1000000); }, "len < 1000000"));
}

TEST(UtilTest, SwapEndian32) {
    EXPECT_EQ(0x04030201u, swapEndian32(0x01020304u));
    EXPECT_EQ(0x000000ffu, swapEndian32(0xff000000u));
    EXPECT_EQ(0x89abcdefu, swapEndian32(swapEndian32(0x89abcdefu)));
}

TEST(UtilTest, PrefixAndSuffixTests) {
    using telvoutils::str::endsWith;
    using telvoutils::str::startsWith;
    // A part longer than the text must give false: for "a" and "ba" an unsigned start offset of 1
    // - 2 would wrap around.
    const struct {
        std::string text;
        std::string part;
        bool starts;
        bool ends;
    } cases[] = {
        {"abcde", "", true, true},     {"abcde", "ab", true, false}, {"abcde", "de", false, true},
        {"abcde", "abcde", true, true}, {"a", "ab", false, false},   {"a", "ba", false, false},
        {"", "", true, true},           {"", "a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.part);
        EXPECT_EQ(c.starts, startsWith(c.text, c.part));
        EXPECT_EQ(c.ends, endsWith(c.text, c.part));
        EXPECT_EQ(c.starts, startsWith(c.text.c_str(), c.part.c_str()));
        EXPECT_EQ(c.ends, endsWith(c.text.c_str(), c.part.c_str()));
    }
    EXPECT_TRUE(startsWith("abc", 'a'));
    EXPECT_FALSE(startsWith("abc", 'b'));
    EXPECT_FALSE(startsWith("", 'a'));
}

TEST(UtilTest, TraceLevels) {
    EXPECT_EQ(0u, Trace::getLevel("utilTestNeverSet"));
    Trace::setLevel("utilTestQuery", 3);
    Trace::setLevel("utilTestOther", 1);
    EXPECT_EQ(3u, Trace::getLevel("utilTestQuery"));
    Trace::setLevel("utilTestQuery", 5);
    EXPECT_EQ(5u, Trace::getLevel("utilTestQuery"));
    Trace::setLevel("utilTestQuery", 0);
    EXPECT_EQ(0u, Trace::getLevel("utilTestQuery"));
    EXPECT_EQ(1u, Trace::getLevel("utilTestOther"));
    Trace::setLevel("utilTestAbsent", 0);
    EXPECT_EQ(0u, Trace::getLevel("utilTestAbsent"));
    Trace::setLevel("utilTestOther", 0);
}

TEST(UtilTest, TraceLevelsFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. Each
        // thread sets a name of its own, so it must read back exactly the level it has just set.
        threads.emplace_back([t] {
            const std::string name = "utilTestThread" + std::to_string(t);
            for (unsigned round = 1; round <= kRounds; ++round) {
                Trace::setLevel(name, round);
                EXPECT_EQ(round, Trace::getLevel(name));
            }
            Trace::setLevel(name, 0);
        });
    }
    // Joined before the levels are read below; destroying a std::thread that is still joinable
    // would also end the process.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0u, Trace::getLevel("utilTestThread" + std::to_string(t)));
}

}  // namespace
}  // namespace telvo
