/*
 * Checks the element hash against digest inputs written out by hand, one for each of several type
 * classes. hashOfBytes runs MD5 over such an input and reads the result the way hash64 does, so an
 * equal hash means that the same bytes were fed in the same order. The remaining tests cover
 * number truncation at the edges of the 64-bit range, what the seed, names and order change, and
 * very deep nesting. Expected inputs start with the seed, then the type class, then the value.
 */
#include "telvo/db/index/hasher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/md5.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

using bson_test::le;

// The hash of an explicit digest input: the first 8 digest bytes as a
// little-endian signed integer.
std::int64_t hashOfBytes(const std::string& bytes) {
    MD5State md5;
    md5Init(&md5);
    md5Append(&md5, bytes.data(), static_cast<int>(bytes.size()));
    md5digest digest;
    md5Finish(&md5, digest);
    std::uint64_t value = 0;
    // Going from byte 7 down to byte 0 leaves digest[0] in the lowest bits, which is the
    // little-endian reading on a host of either byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | digest[i];
    return static_cast<std::int64_t>(value);
}

template <class T>
BSONObj one(const char* name, T value) {
    BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

// Hashes the holder's first element, not the holder itself, so the name given to one() stays out
// of the digest.
std::int64_t h(const BSONObj& holder, std::int32_t seed = 0) {
    return BSONElementHasher::hash64(holder.firstElement(), seed);
}

TEST(BSONElementHasherTest, PinnedValueOfTheStartUpCheck) {
    EXPECT_EQ(-944302157085130861LL, h(one("check", 42)));
    // Runs the registered start-up tests, among them the one in hasher.cpp that verifies this same
    // value.
    EXPECT_NO_THROW(StartupTest::runTests());
}

// Every byte of the digest input is part of the stored format.
TEST(BSONElementHasherTest, DigestInputPerTypeClass) {
    const std::string seed0 = le<std::int32_t>(0);
    BSONObjBuilder nested;
    nested.append("p", 1);
    BSONObjBuilder code;
    code.append("s", 1);
    // Kept in one object because the rows below hold elements that point into its bytes; specials
    // must outlive them.
    BSONObjBuilder special;
    special.appendNull("n").appendMinKey("min").appendMaxKey("max").append("t", true);
    special.appendCodeWScope("c", "f()", code.obj());
    const BSONObj specials = special.obj();

    struct Row {
        const char* what;
        BSONElement element;
        std::string input;
    };
    const BSONObj i42 = one("x", 42);
    const BSONObj d37 = one("x", 3.7);
    const BSONObj s = one("x", "ab");
    const BSONObj obj = one("x", nested.obj());
    // The string "ab" feeds the length word 3, which counts the terminator. The object feeds class
    // 20, then its member with class 10, the name "p" and the value 1; no length and no end marker
    // is fed for the container. Null, MinKey and MaxKey feed their class alone.
    const Row rows[] = {
        {"int", i42.firstElement(), seed0 + le<std::int32_t>(10) + le<std::int64_t>(42)},
        {"double", d37.firstElement(), seed0 + le<std::int32_t>(10) + le<std::int64_t>(3)},
        {"string", s.firstElement(), seed0 + le<std::int32_t>(15) + le<std::int32_t>(3) + std::string("ab\0", 3)},
        {"object", obj.firstElement(),
         seed0 + le<std::int32_t>(20) + le<std::int32_t>(10) + std::string("p\0", 2) + le<std::int64_t>(1)},
        {"null", specials.getField("n"), seed0 + le<std::int32_t>(5)},
        {"MinKey", specials.getField("min"), seed0 + le<std::int32_t>(-1)},
        {"MaxKey", specials.getField("max"), seed0 + le<std::int32_t>(127)},
        {"bool", specials.getField("t"), seed0 + le<std::int32_t>(40) + std::string("\x01", 1)},
        {"absent", BSONElement(), seed0 + le<std::int32_t>(0)},
        {"code with scope", specials.getField("c"),
         seed0 + le<std::int32_t>(65) + std::string("f()\0", 4) + le<std::int32_t>(10) + std::string("s\0", 2) +
             le<std::int64_t>(1)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hashOfBytes(row.input), BSONElementHasher::hash64(row.element, 0)) << row.what;
}

// The double 5.9 meets the integer 5 and -5.9 meets -5, while the string "3" stays apart from the
// number 3 through its type class.
TEST(BSONElementHasherTest, NumbersHashByTheirTruncatedValue) {
    const std::int64_t five = h(one("a", 5));
    EXPECT_EQ(five, h(one("a", 5LL)));
    EXPECT_EQ(five, h(one("a", 5.0)));
    EXPECT_EQ(five, h(one("a", 5.9)));
    EXPECT_EQ(h(one("a", -5)), h(one("a", -5.9)));
    EXPECT_NE(h(one("a", 3)), h(one("a", "3")));

    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Row {
        double value;
        std::int64_t hashesAs;
    };
    // The upper edge is uneven: 2^63 itself hashes as the smallest integer, while anything above
    // it, such as 1e19, hashes as the largest. Stored keys depend on this, so the two rows must
    // not be made alike.
    const Row rows[] = {
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {9223372036854775808.0, kMin},
        {1e19, kMax},
        {-9223372036854775808.0, kMin},
    };
    // The expected side hashes a NumberLong, which goes into the digest unchanged, so each row
    // tests only the conversion of the double.
    for (const Row& row : rows)
        EXPECT_EQ(h(one("a", static_cast<long long>(row.hashesAs))), h(one("a", row.value))) << row.value;
}

TEST(BSONElementHasherTest, SeedAndNamesAndShapesMatter) {
    EXPECT_NE(h(one("a", 1), 0), h(one("a", 1), 1));
    // The name of the hashed element itself is not fed, unlike the names of members inside it,
    // which the next check covers.
    EXPECT_EQ(h(one("a", 1)), h(one("b", 1)));

    BSONObjBuilder p, q;
    p.append("p", 1);
    q.append("q", 1);
    EXPECT_NE(h(one("x", p.obj())), h(one("x", q.obj())));

    BSONArrayBuilder oneTwo, twoOne;
    oneTwo.append(1).append(2);
    twoOne.append(2).append(1);
    BSONObjBuilder arrays;
    arrays.appendArray("ab", oneTwo.arr()).appendArray("ba", twoOne.arr()).appendArray("empty", BSONObj());
    arrays.append("emptyObject", BSONObj());
    const BSONObj a = arrays.obj();
    EXPECT_NE(BSONElementHasher::hash64(a.getField("ab"), 0), BSONElementHasher::hash64(a.getField("ba"), 0));
    // Both containers are empty, so they feed no members and differ only in their type class.
    EXPECT_NE(BSONElementHasher::hash64(a.getField("empty"), 0), BSONElementHasher::hash64(a.getField("emptyObject"), 0));
}

// A value nested as deep as a document allows hashes without exhausting the
// call stack, to the digest of the same input as a shallow one; a failure
// shows as a crashed child.
TEST(BSONElementHasherTest, DeeplyNestedValuesHashWhole) {
    // Runs in a child process, because exhausting the stack would kill the whole test program and
    // not just fail this test.
    unittest::expectInChild([] {
        const int depth = 100000;
        const std::string deep = bson_test::nestedDocument(depth, '\x03', "a", bson_test::elementBytes(one("n", 7)));
        std::string input = le<std::int32_t>(0) + le<std::int32_t>(20);
        // Starts at 1 because the outermost container was already fed above without a name; the
        // other 99999 levels each feed their class and the name "a".
        for (int level = 1; level < depth; ++level)
            input += le<std::int32_t>(20) + std::string("a\0", 2);
        input += le<std::int32_t>(10) + std::string("n\0", 2) + le<std::int64_t>(7);
        EXPECT_EQ(hashOfBytes(input), h(BSONObj(deep.data())));
    });
}

}  // namespace
}  // namespace telvo
