/*
 * Checks that loadUnaligned, storeUnaligned and the Unaligned field built on them work at
 * misaligned addresses and touch only their own bytes. The compile-time checks pin what packed
 * structures rely on: same size as the plain type, alignment 1, copyable as bytes.
 */
#include "telvo/foundation/unaligned.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace telvo {
namespace {

static_assert(sizeof(Unaligned<long long>) == sizeof(long long));
static_assert(alignof(Unaligned<long long>) == 1);
static_assert(std::is_trivially_copyable_v<Unaligned<double>>);

// Buffers whose every byte offset is tried, so that some accesses are
// misaligned for the type; the sanitizer build checks each.
TEST(UnalignedTest, LoadsAndStoresAtEveryOffsetKeepTheNeighbouringBytes) {
    for (int offset = 0; offset < 8; ++offset) {
        unsigned char buffer[24];
        std::memset(buffer, 0xAB, sizeof(buffer));
        // At offset 7 the value takes bytes 7 to 14, so 15 to 23 stay 0xAB.
        storeUnaligned<std::int64_t>(buffer + offset, -2);
        EXPECT_EQ(loadUnaligned<std::int64_t>(buffer + offset), -2) << offset;
        for (int i = 0; i < offset; ++i)
            EXPECT_EQ(buffer[i], 0xAB) << offset;
        for (int i = offset + 8; i < 24; ++i)
            EXPECT_EQ(buffer[i], 0xAB) << offset;
    }
}

TEST(UnalignedTest, AFieldReadsAssignsAndCombinesLikeItsType) {
    alignas(8) unsigned char buffer[1 + sizeof(Unaligned<std::uint64_t>)] = {};
    // One byte past an 8-aligned start is misaligned for both 8-byte types used here.
    auto* bits = reinterpret_cast<Unaligned<std::uint64_t>*>(buffer + 1);
    *bits = 0x10;
    *bits |= 0x3;
    *bits &= ~std::uint64_t{0x1};
    // 0x10 | 0x3 is 0x13, and clearing bit 0 leaves 0x12.
    EXPECT_EQ(std::uint64_t{*bits}, 0x12u);
    *bits += 0x100;
    *bits -= 0x2;
    ++*bits;
    --*bits;
    --*bits;
    // 0x12 goes to 0x112, 0x110, 0x111, 0x110, then 0x10F.
    EXPECT_EQ(std::uint64_t{*bits}, 0x10Fu);
    EXPECT_EQ(loadUnaligned<std::uint64_t>(buffer + 1), 0x10Fu);

    auto* factor = reinterpret_cast<Unaligned<double>*>(buffer + 1);
    *factor = 1.5;
    EXPECT_EQ(double{*factor}, 1.5);
}

}  // namespace
}  // namespace telvo
