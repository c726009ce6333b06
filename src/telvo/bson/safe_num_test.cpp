/*
 * Table-driven checks of the tagged number's arithmetic, bit operations, comparisons and
 * conversions. Most expectations pass through one helper that compares type as well as value, so a
 * result of the right size but the wrong type fails. The tables concentrate on the 32-bit and
 * 64-bit limits and on 2^53, where the result changes type, becomes empty or stops comparing
 * equal.
 */
#include "telvo/bson/safe_num.h"

#include <gtest/gtest.h>

#include <limits>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

// Declared long long so that SafeNum(kInt64Max) picks a constructor unambiguously on platforms
// where std::int64_t is long.
constexpr long long kInt64Max = std::numeric_limits<long long>::max();
constexpr long long kInt64Min = std::numeric_limits<long long>::min();

// An empty result is written as SafeNum().
void expectSame(const SafeNum& expected, const SafeNum& actual, const char* what) {
    // Empty values need their own branch because isEquivalent is false for two of them.
    if (!expected.isValid())
        EXPECT_FALSE(actual.isValid()) << what << " gave " << actual;
    else
        EXPECT_TRUE(expected.isEquivalent(actual)) << what << ": " << expected << " vs " << actual;
}

TEST(SafeNumTest, AdditionWidensOrReportsOverflow) {
    // The int minimum is written -2147483647 - 1 because 2147483648 does not fit an int, and
    // negating it would give a wider type. The long + double row computes its expectation in
    // double too, since kInt64Max is rounded on conversion.
    const struct {
        SafeNum a, b, sum;
        const char* what;
    } cases[] = {
        {SafeNum(2147483647), SafeNum(1), SafeNum(2147483648LL), "int max + 1"},
        {SafeNum(-2147483647 - 1), SafeNum(-1), SafeNum(-2147483649LL), "int min - 1"},
        {SafeNum(2), SafeNum(3), SafeNum(5), "small ints stay int"},
        {SafeNum(kInt64Max), SafeNum(1), SafeNum(), "long max + 1"},
        {SafeNum(kInt64Min), SafeNum(-1LL), SafeNum(), "long min - 1"},
        {SafeNum(kInt64Max), SafeNum(-1), SafeNum(kInt64Max - 1), "long max - 1"},
        {SafeNum(1), SafeNum(2LL), SafeNum(3LL), "int + long is long"},
        {SafeNum(5), SafeNum(0.5), SafeNum(5.5), "int + double"},
        {SafeNum(kInt64Max), SafeNum(1.0), SafeNum(static_cast<double>(kInt64Max) + 1.0), "long + double"},
        {SafeNum(), SafeNum(1), SafeNum(), "empty operand"},
        {SafeNum(1.0), SafeNum(), SafeNum(), "empty operand on the right"},
    };
    // Both orders run, so a type or sign test that looks at one side only would show up.
    for (const auto& c : cases) {
        expectSame(c.sum, c.a + c.b, c.what);
        expectSame(c.sum, c.b + c.a, c.what);
    }
}

TEST(SafeNumTest, MultiplicationWidensOrReportsOverflow) {
    // The row -1 by kInt64Min + 1 is the nearest product that still fits: kInt64Max / -1 equals
    // kInt64Min + 1, so the strict comparison lets it through. One step further, kInt64Min by -1,
    // must be empty.
    const struct {
        SafeNum a, b, product;
        const char* what;
    } cases[] = {
        {SafeNum(65536), SafeNum(65536), SafeNum(4294967296LL), "int * int overflowing 32 bits"},
        {SafeNum(-3), SafeNum(7), SafeNum(-21), "small ints"},
        {SafeNum(kInt64Max), SafeNum(2), SafeNum(), "positive overflow"},
        {SafeNum(kInt64Max), SafeNum(-2), SafeNum(), "positive by negative overflow"},
        {SafeNum(kInt64Min), SafeNum(2), SafeNum(), "negative by positive overflow"},
        {SafeNum(kInt64Min), SafeNum(-1), SafeNum(), "min by -1"},
        {SafeNum(-1LL), SafeNum(kInt64Min + 1), SafeNum(kInt64Max), "-1 by -max"},
        {SafeNum(0LL), SafeNum(kInt64Min), SafeNum(0LL), "zero"},
        {SafeNum(kInt64Min), SafeNum(1), SafeNum(kInt64Min), "min by 1"},
        {SafeNum(3), SafeNum(0.5), SafeNum(1.5), "int by double"},
        {SafeNum(), SafeNum(2), SafeNum(), "empty operand"},
    };
    for (const auto& c : cases) {
        expectSame(c.product, c.a * c.b, c.what);
        expectSame(c.product, c.b * c.a, c.what);
    }
}

TEST(SafeNumTest, BitwiseOperationsOnIntegersOnly) {
    expectSame(SafeNum(255LL), SafeNum(-1) & SafeNum(0xFFLL), "int & long sign-extends");
    // Zero extension of the int would give 4294967295 here instead of -1.
    expectSame(SafeNum(-1LL), SafeNum(0LL) | SafeNum(-1), "long | int sign-extends");
    expectSame(SafeNum(6), SafeNum(5) ^ SafeNum(3), "int ^ int stays int");
    expectSame(SafeNum(0x10LL), SafeNum(0x30LL) & SafeNum(0x18LL), "long & long");
    expectSame(SafeNum(), SafeNum(1.0) & SafeNum(1), "double operand");
    expectSame(SafeNum(), SafeNum(1) | SafeNum(), "empty operand");
}

TEST(SafeNumTest, EquivalenceAndNumericEquality) {
    // The first double outside the exact range. Long 2^53 converts to it exactly yet must compare
    // unequal, because 2^53 + 1 rounds to the same double; 2^53 - 1 is the last positive value
    // accepted.
    const double twoTo53 = 9007199254740992.0;
    const struct {
        SafeNum a, b;
        bool equivalent, numericallyEqual;
    } cases[] = {
        {SafeNum(1), SafeNum(1LL), false, true},
        {SafeNum(1), SafeNum(1.0), false, true},
        {SafeNum(1), SafeNum(1), true, true},
        {SafeNum(9007199254740992LL), SafeNum(twoTo53), false, false},
        {SafeNum(9007199254740991LL), SafeNum(twoTo53 - 1), false, true},
        {SafeNum(std::numeric_limits<double>::quiet_NaN()),
         SafeNum(std::numeric_limits<double>::quiet_NaN()), false, false},
        {SafeNum(), SafeNum(), false, true},
        {SafeNum(), SafeNum(0), false, false},
        {SafeNum(0), SafeNum(), false, false},
    };
    // Both comparisons run on each row, since they differ for int 1 against long 1 and for two
    // empty values.
    for (const auto& c : cases) {
        EXPECT_EQ(c.equivalent, c.a.isEquivalent(c.b)) << c.a << " " << c.b;
        EXPECT_EQ(c.numericallyEqual, c.a.isNumericallyEqual(c.b)) << c.a << " " << c.b;
    }
}

TEST(SafeNumTest, ConversionsAndText) {
    EXPECT_EQ("(NumberInt)5", SafeNum(5).debugString());
    EXPECT_EQ("(NumberLong)-7", SafeNum(-7LL).debugString());
    EXPECT_EQ("(NumberDouble)2.5", SafeNum(2.5).debugString());
    EXPECT_EQ("(EOO)", SafeNum().debugString());
    // A double yields 0, not its truncated value 2.
    EXPECT_EQ(0, SafeNum(2.5).asLongLong());
    EXPECT_EQ(0.0, SafeNum().asDouble());
    EXPECT_EQ(-7.0, SafeNum(-7LL).asDouble());

    // One field for each number type and one string, which together reach every branch of the
    // element constructor.
    BSONObjBuilder b;
    b.append("i", 3);
    b.append("l", 4LL);
    b.append("d", 0.25);
    b.append("s", "text");
    const BSONObj doc = b.obj();
    expectSame(SafeNum(3), SafeNum(doc.getField("i")), "int element");
    expectSame(SafeNum(4LL), SafeNum(doc.getField("l")), "long element");
    expectSame(SafeNum(0.25), SafeNum(doc.getField("d")), "double element");
    expectSame(SafeNum(), SafeNum(doc.getField("s")), "string element");
}

}  // namespace
}  // namespace telvo
