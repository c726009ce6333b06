/*
 * Checks that the comparison gives the same answers as plain equality and that it reads all bytes
 * of both sides. The second property is shown by counting reads, not by measuring time, so the
 * result does not depend on the machine's load.
 */
#include "telvo/foundation/constant_time_equals.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo {
namespace {

TEST(ConstantTimeEqualsTest, AnswersLikeEquality) {
    struct Case {
        const char* expected;
        const char* received;
        bool equal;
    };
    // The cases include a difference in the first and in the last byte, and a length mismatch in
    // both directions.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "xbc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(constantTimeEquals(c.expected, c.received), c.equal) << c.expected << " / " << c.received;
    // The strings differ only after the NUL, so a comparison that stopped there would wrongly call
    // them equal. The explicit length 3 is needed to get past the NUL.
    const std::string withNul("a\0b", 3);
    EXPECT_FALSE(constantTimeEquals(withNul, std::string("a\0c", 3)));
    EXPECT_TRUE(constantTimeEquals(withNul, std::string("a\0b", 3)));
}

// A comparison that stops at the first differing byte reads fewer bytes the
// earlier the difference is; this one reads them all wherever it is.
TEST(ConstantTimeEqualsTest, ReadsEveryByteWhereverTheFirstDifferenceIs) {
    const std::string expected = "0123456789abcdef0123456789abcdef";
    for (std::size_t differAt : {std::size_t(0), std::size_t(1), std::size_t(16), expected.size() - 1}) {
        std::string received = expected;
        // 'x' does not occur in expected, so this makes a real difference at each position tried.
        received[differAt] = 'x';
        std::size_t expectedReads = 0;
        std::size_t receivedReads = 0;
        // The form with reader functions is used because the readers can count their calls;
        // constantTimeEquals supplies its own.
        EXPECT_FALSE(constantTimeEqualsBy(
            expected.size(), received.size(),
            [&](std::size_t i) {
                ++expectedReads;
                return static_cast<unsigned char>(expected[i]);
            },
            [&](std::size_t i) {
                ++receivedReads;
                return static_cast<unsigned char>(received[i]);
            }));
        // 32 reads for each side, whether the difference is at index 0 or 31.
        EXPECT_EQ(expectedReads, expected.size()) << differAt;
        EXPECT_EQ(receivedReads, expected.size()) << differAt;
    }
}

}  // namespace
}  // namespace telvo
