/*
 * Exercises OID through its public interface: fresh ids, parsing and printing, time brackets,
 * ordering, sequence ids, hashing and the machine value reset. Small helpers decode the raw bytes
 * separately from the class, so that stored layout and accessor results are checked against each
 * other. The counter and the machine value are shared by the whole process, so the tests compare
 * ids with one another, or with machineNumber, and expect no fixed start value. Tests that count
 * steps need no other thread to be making ids meanwhile.
 */
#include "telvo/bson/oid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// Copies the bytes into a vector, so that a failed comparison prints each byte.
std::vector<unsigned char> bytesOf(const OID& id) {
    return std::vector<unsigned char>(id.data(), id.data() + OID::kOIDSize);
}

// Bytes 9-11 read big-endian: 01 02 03 gives 0x010203.
std::uint32_t counterBytes(const OID& id) {
    const unsigned char* d = id.data();
    return (std::uint32_t{d[9]} << 16) | (std::uint32_t{d[10]} << 8) | d[11];
}

// Each byte is widened to unsigned before its shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t secondBytes(const OID& id) {
    const unsigned char* d = id.data();
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
        d[3];
}

TEST(OID, DefaultIsTwelveZeroBytes) {
    EXPECT_EQ(std::vector<unsigned char>(12, 0), bytesOf(OID()));
}

TEST(OID, NewIdCarriesCreationSecondAndMachineValue) {
    // The clock is read on both sides of init, since the second may change in between; the id's
    // second must lie within the two readings.
    const long long before = static_cast<long long>(curTimeMillis64() / 1000);
    OID id;
    id.init();
    const long long after = static_cast<long long>(curTimeMillis64() / 1000);
    EXPECT_GE(id.creationTime(), before);
    EXPECT_LE(id.creationTime(), after);
    EXPECT_EQ(static_cast<std::uint32_t>(id.creationTime()), secondBytes(id));

    const unsigned char* d = id.data();
    // machineNumber reads bytes 4-6 with the lowest byte first, unlike the big-endian second and
    // counter.
    EXPECT_EQ(OID::machineNumber(),
              std::uint32_t{d[4]} | (std::uint32_t{d[5]} << 8) | (std::uint32_t{d[6]} << 16));

    OID other;
    other.init();
    // The range 4 to 9 is half-open: it covers the five bytes 4-8 and stops before the counter.
    EXPECT_TRUE(std::equal(d + 4, d + 9, other.data() + 4)) << "machine bytes differ";
}

TEST(OID, ConsecutiveIdsDifferOnlyInCounterByOne) {
    // Retried when the second changes between the two ids.
    for (int attempt = 0; attempt < 5; ++attempt) {
        OID first;
        first.init();
        OID second;
        second.init();
        // Bytes 0-3 would differ across a second boundary and fail the comparison below for no
        // fault of the counter.
        if (first.creationTime() != second.creationTime())
            continue;
        EXPECT_TRUE(std::equal(first.data(), first.data() + 9, second.data()));
        // The mask keeps the check true at the wrap: 0xFFFFFF + 1 is 0x1000000, which masks to 0.
        EXPECT_EQ((counterBytes(first) + 1) & 0xFFFFFF, counterBytes(second));
        return;
    }
    FAIL() << "the second changed on every attempt";
}

TEST(OID, CounterFieldWrapsFromFFFFFFToZero) {
    // Within 2^24 + 1 ids the 24-bit field passes FF FF FF exactly once.
    OID id;
    id.init();
    std::uint32_t previous = counterBytes(id);
    int wraps = 0;
    // The 2^24 steps after the first id bring the counter field back to its starting value, so
    // exactly one step leaves FFFFFF, wherever the counter began.
    for (int i = 0; i < (1 << 24); ++i) {
        id.init();
        const std::uint32_t current = counterBytes(id);
        // ASSERT ends the test at the first mismatch; EXPECT could report millions of them.
        ASSERT_EQ((previous + 1) & 0xFFFFFF, current);
        if (previous == 0xFFFFFF)
            ++wraps;
        previous = current;
    }
    EXPECT_EQ(1, wraps);
}

TEST(OID, IdsFromSeveralThreadsAreDistinct) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 20000;
    // Sized before any thread starts and not resized afterwards. Each thread appends only to its
    // own inner vector, so the test needs no lock.
    std::vector<std::vector<OID>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) {
                OID id;
                id.init();
                made[t].push_back(id);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // The set drops repeated ids, so a single duplicate leaves it with fewer than 6 * 20000 =
    // 120000 entries.
    std::set<OID> distinct;
    for (const auto& ids : made)
        distinct.insert(ids.begin(), ids.end());
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), distinct.size());
}

TEST(OID, ParsesEitherCaseAndPrintsLowerCase) {
    const OID id("0123456789abcdefABCDEF01");
    EXPECT_EQ((std::vector<unsigned char>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB,
                                          0xCD, 0xEF, 0x01}),
              bytesOf(id));
    EXPECT_EQ("0123456789abcdefabcdef01", id.toString());

    std::ostringstream stream;
    stream << id;
    EXPECT_EQ("0123456789abcdefabcdef01", stream.str());

    StringBuilder builder;
    builder << "id " << id << '!';
    EXPECT_EQ("id 0123456789abcdefabcdef01!", builder.str());
}

TEST(OID, NewIdSurvivesTextRoundTrip) {
    OID id;
    id.init();
    const std::string text = id.toString();
    EXPECT_EQ(24u, text.size());
    EXPECT_EQ(id, OID(text));
}

// Covers lengths 23, 25 and 0, then two texts of the right length, one with a 'g' and one with a
// blank, which only the digit check can refuse.
TEST(OID, MalformedTextFailsAssertion) {
    for (const std::string& text : {std::string(23, '0'), std::string(25, '0'),
                                    std::string("0123456789abcdefg1234567"), std::string(),
                                    std::string("0123456789abcdef 1234567")}) {
        SCOPED_TRACE(text);
        OID id;
        EXPECT_THROW(id.init(text), AssertionException);
    }
}

// The time is cut to whole seconds, so 999 ms still belongs to second 0 and 1000 ms starts second
// 1. The max form fills bytes 4-11 with FF, the min form with 00.
TEST(OID, TimeFormBracketsASecond) {
    struct Case {
        unsigned long long millis;
        bool max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, false, "000000000000000000000000"},
        {999, false, "000000000000000000000000"},
        {999, true, "00000000ffffffffffffffff"},
        {1000, false, "000000010000000000000000"},
        {0x12345678ULL * 1000 + 500, true, "12345678ffffffffffffffff"},
        // Seconds beyond 32 bits keep their low 32 bits.
        {(0x100000000ULL + 5) * 1000, false, "000000050000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.millis);
        OID id;
        id.init(Date_t(c.millis), c.max);
        EXPECT_EQ(c.expected, id.toString());
    }

    OID made;
    made.init();
    OID low;
    // The first and last millisecond of the id's own second, + 0 and + 999, must both map back to
    // that second.
    low.init(Date_t(static_cast<unsigned long long>(made.creationTime()) * 1000), false);
    OID high;
    high.init(Date_t(static_cast<unsigned long long>(made.creationTime()) * 1000 + 999), true);
    EXPECT_LE(low, made);
    EXPECT_GE(high, made);
}

TEST(OID, CreationTimeIsSigned32Bit) {
    EXPECT_EQ(-2147483648LL, OID("800000000000000000000000").creationTime());
    EXPECT_EQ(2147483647LL, OID("7fffffff0000000000000000").creationTime());
    EXPECT_EQ(-1LL, OID("ffffffff0000000000000000").creationTime());
    // 0x00000102 is 1 * 256 + 2 = 258; the FF bytes after it play no part in the time.
    EXPECT_EQ(258LL, OID("00000102ffffffffffffffff").creationTime());
}

// In the first case the later second wins although every byte after it is smaller. The last case
// differs only in byte 11, so the comparison must reach the end.
TEST(OID, OrdersByUnsignedBytesSecondFirst) {
    struct Case {
        std::string lower;
        std::string higher;
    };
    const std::vector<Case> cases = {
        {"00000001ffffffffffffffff", "000000020000000000000000"},
        {"000000000000000000000000", "000000000000000000000001"},
        {"7fffffffffffffffffffffff", "800000000000000000000000"},  // unsigned, not signed
        {"0000000000000000000000fe", "0000000000000000000000ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lower + " < " + c.higher);
        const OID lower(c.lower);
        const OID higher(c.higher);
        EXPECT_LT(lower.compare(higher), 0);
        EXPECT_GT(higher.compare(lower), 0);
        EXPECT_TRUE(lower < higher);
        EXPECT_FALSE(higher < lower);
        EXPECT_NE(lower, higher);
    }
    EXPECT_EQ(OID("0123456789abcdef01234567"), OID("0123456789ABCDEF01234567"));
}

TEST(OID, SequenceIdsIncreaseByOne) {
    OID first;
    first.initWithSequence();
    OID second;
    second.initWithSequence();
    EXPECT_LT(first, second);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Bytes 4-11 are gathered into one 64-bit number, highest byte first, so a carry from one byte
    // into the next still counts as a step of one.
    for (int i = 4; i < 12; ++i) {
        a = (a << 8) | first.data()[i];
        b = (b << 8) | second.data()[i];
    }
    EXPECT_EQ(a + 1, b);
}

TEST(OID, HashIntoMixesSignExtendedLittleEndianWords) {
    struct Case {
        std::string id;
        std::uint64_t seed;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"000000000000000000000000", 0, 0xa16fb581eeeULL},
        {"ffffffffffffffffffffffff", 0, 0xa16fb582e81ULL},  // words of -1 widen with their sign
        {"0123456789abcdefabcdef01", 12345, 0x109d598d583cULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // hashInto updates its argument in place, so each case works on a copy. The last case
        // starts from a nonzero seed, as when hashes are chained.
        std::uint64_t seed = c.seed;
        OID(c.id).hashInto(seed);
        EXPECT_EQ(c.expected, seed);
    }
}

// One id is made on each side of the reset. Bytes 4-8 must change, and machineNumber must agree
// with the new id, not the old one. The new value stays in force for tests that run later in the
// process.
TEST(OID, ResetMachineAndProcessBytesChangesNewIds) {
    OID before;
    before.init();
    // Five random bytes repeat with a chance of 2^-40 per draw.
    OID::resetMachineAndProcessBytes();
    OID after;
    after.init();
    EXPECT_FALSE(std::equal(before.data() + 4, before.data() + 9, after.data() + 4));
    const unsigned char* d = after.data();
    EXPECT_EQ(OID::machineNumber(),
              std::uint32_t{d[4]} | (std::uint32_t{d[5]} << 8) | (std::uint32_t{d[6]} << 16));
}

}  // namespace
}  // namespace telvo
