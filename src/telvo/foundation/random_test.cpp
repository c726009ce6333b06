/*
 * Pins the exact output of PseudoRandom, since a changed sequence would break anything relying on
 * a seed, and checks how seeds fold and how two 32-bit steps form one 64-bit value. SecureRandom
 * has no predictable output, so only the distinctness of its draws is tested.
 */
#include "telvo/foundation/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace telvo {
namespace {

TEST(PseudoRandomTest, SignedShiftSequence) {
    // With arithmetic right shifts the very first step already differs from
    // the published unsigned generator, whose first value for this seed is
    // 3701687786.
    PseudoRandom generator(123456789);
    const std::int32_t expected[] = {597902826, 458295558, 1779455562, 663552176, 507026878,
                                     1924316742};
    for (std::int32_t value : expected)
        EXPECT_EQ(value, generator.nextInt32());
}

TEST(PseudoRandomTest, SameSeedSameSequence) {
    PseudoRandom a(77);
    PseudoRandom b(77u);
    PseudoRandom c(static_cast<std::int64_t>(77) << 32);  // 77 XOR 0
    PseudoRandom d(78);
    bool anyDifferent = false;
    for (int i = 0; i < 100; ++i) {
        const std::int32_t value = a.nextInt32();
        EXPECT_EQ(value, b.nextInt32());
        EXPECT_EQ(value, c.nextInt32());
        // Collected over the whole run, because different seeds may still agree on a single value.
        anyDifferent |= value != d.nextInt32();
    }
    EXPECT_TRUE(anyDifferent);
}

TEST(PseudoRandomTest, SixtyFourBitSeedWithEqualHalvesIsSeedZero) {
    PseudoRandom folded(static_cast<long long>(0x12345678'12345678LL));
    PseudoRandom zero(0);
    // With x zero, t is zero and the step reduces to w ^ (w >> 19): 88675123 ^ 169 = 88675226.
    EXPECT_EQ(88675226, zero.nextInt32());
    EXPECT_EQ(88675226, folded.nextInt32());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(zero.nextInt64(), folded.nextInt64());
}

TEST(PseudoRandomTest, NextInt64JoinsTwoStepsWithoutSignSpread) {
    PseudoRandom steps(42);
    PseudoRandom joined(42);
    for (int i = 0; i < 50; ++i) {
        const std::int32_t high = steps.nextInt32();
        const std::int32_t low = steps.nextInt32();
        const std::int64_t value = joined.nextInt64();
        // A negative low half that was sign-extended would turn the high half into all ones.
        EXPECT_EQ(high, static_cast<std::int32_t>(value >> 32));
        EXPECT_EQ(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(value));
    }
}

TEST(SecureRandomTest, DrawsDistinctValues) {
    std::unique_ptr<SecureRandom> source = SecureRandom::create();
    ASSERT_NE(nullptr, source);
    std::set<std::int64_t> values;
    // Each draw uses two of the block's 64 words, so the 33rd forces a refill.
    for (int i = 0; i < 64; ++i)
        values.insert(source->nextInt64());
    // 64 draws of 64 bits repeat with a chance of about 2^-53.
    EXPECT_EQ(64u, values.size());
}

}  // namespace
}  // namespace telvo
