#include "telvo/foundation/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(HexTest, Bytes) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x10, 0xFF, 0x9c};
    EXPECT_EQ("00AB10", toHex(bytes, 3));
    EXPECT_EQ("00ab10", toHexLower(bytes, 3));
    EXPECT_EQ("00AB10FF9C", toHex(bytes, 5));
    EXPECT_EQ("", toHex(bytes, 0));
    EXPECT_EQ("", toHexLower(bytes, -1));
}

TEST(HexTest, Integers) {
    EXPECT_EQ("0", integerToHex(0));
    EXPECT_EQ("FF", integerToHex(255));
    EXPECT_EQ("10", integerToHex(16u));
    EXPECT_EQ("FFFFFFFF", integerToHex(-1));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", integerToHex(-1LL));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", integerToHex(static_cast<std::int64_t>(-1)));
    EXPECT_EQ("80000000", integerToHex(INT32_MIN));
    EXPECT_EQ("123456789ABCDEF0", integerToHex(0x123456789ABCDEF0ULL));
    EXPECT_EQ("1000000", integerToHex(0x1000000u));
}

TEST(HexTest, FromHexReadsTwoDigitsOfEitherCase) {
    EXPECT_EQ('A', fromHex("41"));
    EXPECT_EQ(static_cast<char>(0xAB), fromHex("aB"));
    EXPECT_EQ('\0', fromHex("00"));
    EXPECT_THROW(fromHex("4g"), AssertionException);
    EXPECT_THROW(fromHex("z1"), AssertionException);
}

}  // namespace
}  // namespace telvo
