#include "telvo/util/alignedbuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr unsigned kMB = 1024 * 1024;

bool aligned(const char* p) {
    return reinterpret_cast<std::uintptr_t>(p) % AlignedBuilder::Alignment == 0;
}

TEST(AlignedBuilder, AppendsInMachineOrderAndKeepsBytesAcrossGrowth) {
    AlignedBuilder b(8192);
    EXPECT_TRUE(aligned(b.buf()));
    b.appendNum(0x01020304);
    b.appendNum(0x05060708090a0b0cLL);
    b.appendStr("ab");
    b.appendStr("cd", false);
    const unsigned headerOffset = b.skip(4);
    EXPECT_EQ(headerOffset, 17u);
    const std::string expected("\x04\x03\x02\x01\x0c\x0b\x0a\x09\x08\x07\x06\x05" "ab\0cd", 17);
    EXPECT_EQ(std::string(b.buf(), 17), expected);

    b.appendBuf(std::string(20000, 'q').data(), 20000);
    EXPECT_EQ(b.capacity(), 32768u);
    EXPECT_TRUE(aligned(b.buf()));
    EXPECT_EQ(std::string(b.buf(), 17), expected);
    EXPECT_EQ(b.len(), 20021u);
}

TEST(AlignedBuilder, GrowthDoublesThenAddsSixtyFourMegabytes) {
    struct Case {
        unsigned initial;
        unsigned append;
        unsigned expectedCapacity;
    };
    const Case cases[] = {
        {4 * kMB, 9 * kMB, 16 * kMB},
        {128 * kMB, 129 * kMB, 192 * kMB},
        {448 * kMB, 449 * kMB, 512 * kMB},
    };
    for (const Case& c : cases) {
        AlignedBuilder b(c.initial);
        b.grow(c.append);
        EXPECT_EQ(b.capacity(), c.expectedCapacity) << c.initial;
    }
}

TEST(AlignedBuilder, FiveHundredTwelveMegabytesIsTheLimit) {
    // In a child: the warning on the way (above 256 MB) is rate-limited
    // process-wide, which other tests of this program look at.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AlignedBuilder largest(512 * kMB);
            const bool refused =
                unittest::failsVerify([&] { largest.grow(512 * kMB + 1); }, "a <= 512*1024*1024");
            std::exit(refused && largest.len() == 0 && largest.capacity() == 512 * kMB ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AlignedBuilder, ResetWithSizeRoundsToThirtyTwoMegabytes) {
    struct Case {
        unsigned initial;
        unsigned requested;
        unsigned expectedCapacity;
    };
    const Case cases[] = {
        {4 * kMB, 1, 32 * kMB},
        {64 * kMB, 10 * kMB, 64 * kMB},
        {64 * kMB, 40 * kMB, 64 * kMB},
        {32 * kMB, 33 * kMB, 64 * kMB},
    };
    for (const Case& c : cases) {
        AlignedBuilder b(c.initial);
        b.appendNum(1);
        b.reset(c.requested);
        EXPECT_EQ(b.len(), 0u);
        EXPECT_EQ(b.capacity(), c.expectedCapacity) << c.initial << " " << c.requested;
    }
}

TEST(AlignedBuilder, OversizedBlocksShrinkOnlyRarely) {
    AlignedBuilder b(192 * kMB);
    int shrunkAfter = 0;
    for (int call = 1; call <= 128 && b.capacity() == 192 * kMB; ++call) {
        b.reset();
        shrunkAfter = call;
    }
    EXPECT_EQ(b.capacity(), 128 * kMB);
    EXPECT_GT(shrunkAfter, 0);
}

TEST(AlignedBuilder, TextsMustStayBelowTheDocumentLimit) {
    AlignedBuilder b(4 * kMB);
    const std::string text(16777215, 't');
    b.appendStr(text.c_str(), false);
    EXPECT_EQ(b.len(), 16777215u);
    b.reset();
    EXPECT_TRUE(unittest::failsVerify([&] { b.appendStr(text.c_str(), true); },
                                      "len < (unsigned) BSONObjMaxUserSize"));
}

TEST(AlignedBuilder, RefusedFirstBlockIs13584) {
    try {
        AlignedBuilder b(0);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13584);
    }
}

}  // namespace
}  // namespace telvo
