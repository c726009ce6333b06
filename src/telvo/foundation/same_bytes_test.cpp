#include "telvo/foundation/same_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace telvo {
namespace {

// The library's comparison is the answer: for every length up to a few
// words, equal runs and runs that differ in exactly one byte, at each
// position, by a random amount, or in the highest bit only. The runs start
// one byte into their buffers, so that no word is aligned.
TEST(SameBytesTest, AnswersAsTheLibrarysComparisonAtEveryLengthAndPlace) {
    std::mt19937 random(68);
    for (std::size_t size = 0; size <= 40; ++size) {
        std::string left(size + 1, '\0');
        for (char& c : left)
            c = static_cast<char>(random());
        const std::string same = left;
        EXPECT_TRUE(sameBytes(left.data() + 1, same.data() + 1, size)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            for (const int flip : {static_cast<int>(random() % 255 + 1), 0x80}) {
                std::string right = left;
                right[at + 1] = static_cast<char>(right[at + 1] ^ flip);
                const bool expected = std::memcmp(left.data() + 1, right.data() + 1, size) == 0;
                EXPECT_EQ(sameBytes(left.data() + 1, right.data() + 1, size), expected)
                    << "size " << size << ", differing at " << at;
            }
        }
    }
}

// Bytes outside the run are never compared: a difference just before or
// just after it leaves the answer equal.
TEST(SameBytesTest, ReadsNothingOutsideTheRun) {
    for (std::size_t size = 0; size <= 24; ++size) {
        const std::string left = "<" + std::string(size, 'n') + ">";
        const std::string right = "[" + std::string(size, 'n') + "]";
        EXPECT_TRUE(sameBytes(left.data() + 1, right.data() + 1, size)) << size;
    }
}

}  // namespace
}  // namespace telvo
