/*
 * Pins down the behaviour of Value from its stored form outwards: inline or shared payloads,
 * construction from BSON, ordering and hashing, coercion, text, and the trip to BSON and to the
 * sorter's byte format and back. Most inputs are written as JSON and turned into a Value through
 * the first field of the parsed object. Comparison tests check both operand orders, and pairs
 * expected to be equal are often checked for equal hashes as well. Failures are matched by error
 * code, message or the text of the failed condition, so changing any of those breaks tests here.
 */
#include "telvo/db/pipeline/value.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/buf_reader.h"

namespace telvo {
namespace {

using bson_test::codeOf;
using bson_test::messageOf;

// The field name in the JSON is dropped; only its value is returned. The parsed object is a
// temporary that ends with the return statement, so callers also rely on the Value staying usable
// without it.
Value valueOfJson(const char* json) {
    return Value(fromjson(json).firstElement());
}

Value timestampValue(std::uint32_t seconds, std::uint32_t increment) {
    return Value(OpTime(seconds, increment));
}

// Tables state only the direction of an order, so the magnitude that compare returns is dropped.
int sign(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

TEST(ValueStorageTest, ShortStringsAreInlineLongerOnesShared) {
    // Twelve bytes is the longest text kept inside the Value itself; the thirteenth moves it to a
    // reference-counted payload. The two flags are checked as opposites on both sides of that
    // limit.
    const Value twelve(StringData("abcdefghijkl"));
    EXPECT_TRUE(twelve.storage().shortStr());
    EXPECT_FALSE(twelve.storage().refCounter());
    const Value thirteen(StringData("abcdefghijklm"));
    EXPECT_FALSE(thirteen.storage().shortStr());
    EXPECT_TRUE(thirteen.storage().refCounter());
    EXPECT_EQ(thirteen.getString(), "abcdefghijklm");
    const Value empty(StringData(""));
    EXPECT_TRUE(empty.storage().shortStr());
    EXPECT_EQ(empty.getStringData().size(), 0u);
    for (const Value* v : {&twelve, &thirteen, &empty})
        v->storage().verifyRefCountingIfShould();
}

TEST(ValueStorageTest, PayloadsOfEachKind) {
    const Value regex = Value::createRegEx("ab", "i");
    EXPECT_TRUE(regex.storage().shortStr());
    // Pattern and flags share one buffer, split by a zero byte: "ab", zero, "i" make four bytes.
    // The explicit length is needed because a length taken from the literal would stop at the
    // zero.
    EXPECT_EQ(regex.getStringData(), StringData("ab\0i", 4));
    EXPECT_STREQ(regex.getRegex(), "ab");
    EXPECT_STREQ(regex.getRegexFlags(), "i");

    // Three bytes would fit inline, yet binary data uses a counted payload here: the short form is
    // not chosen by length alone.
    const Value bin = Value::createBinData("xyz", 3, 0);
    EXPECT_TRUE(bin.storage().refCounter());

    // The two empty containers differ: a default Document brings no counted payload, while an
    // empty array still has one.
    const Value emptyObject(Document{});
    EXPECT_FALSE(emptyObject.storage().refCounter());
    EXPECT_EQ(emptyObject.getType(), Object);

    const Value emptyArray(std::vector<Value>{});
    EXPECT_TRUE(emptyArray.storage().refCounter());
    EXPECT_EQ(emptyArray.getArrayLength(), 0u);
    for (const Value* v : {&regex, &bin, &emptyObject, &emptyArray})
        v->storage().verifyRefCountingIfShould();
}

TEST(ValueStorageTest, CopiesShareThePayloadAndOutliveTheOriginal) {
    // Held by pointer so that the original can be destroyed while the copy lives on.
    auto original = std::make_unique<Value>(StringData("a string of some length"));
    const Value copy = *original;
    // A raw pointer watches the count without adding to it. The count is 2 with both values alive
    // and 1 after the reset, and the payload stays readable through the copy.
    const auto* payload = copy.storage().genericRCPtr();
    EXPECT_EQ(payload->refCount(), 2u);
    original.reset();
    EXPECT_EQ(payload->refCount(), 1u);
    EXPECT_EQ(copy.getString(), "a string of some length");

    // Assigned to itself, through a second name.
    Value self = copy;
    const Value& sameValue = self;
    self = sameValue;
    EXPECT_EQ(self.getString(), "a string of some length");
}

TEST(ValueFromBsonTest, ElementsOfEveryKind) {
    // Built by hand to place a zero byte inside the string. The length word is 4 because it counts
    // the closing zero; the value is the three bytes before it. Measuring up to the first zero
    // would give just "a".
    const std::string withZero = bson_test::rawDocument(
        bson_test::rawElement(String, "s", bson_test::le<std::int32_t>(4) + std::string("a\0b\0", 4)));
    const Value zeroString(BSONObj(withZero.data()).firstElement());
    EXPECT_EQ(zeroString.getStringData(), StringData("a\0b", 3));

    // An empty object has no first field, and the end marker returned in its place becomes a
    // missing value.
    EXPECT_TRUE(Value(BSONObj().firstElement()).missing());

    const Value array = valueOfJson("{a: [1, 'x', {b: 2}]}");
    ASSERT_EQ(array.getArrayLength(), 3u);
    EXPECT_EQ(array[0].getInt(), 1);
    EXPECT_EQ(array[1].getString(), "x");
    EXPECT_EQ(array[2]["b"].getInt(), 2);
    // Lookups that find nothing give a missing value instead of failing: an index past the end, an
    // index into a string, and an absent field name.
    EXPECT_TRUE(array[3].missing());
    EXPECT_TRUE(Value(StringData("abc"))[0].missing());
    EXPECT_TRUE(valueOfJson("{a: {c: 1}}")["b"].missing());

    EXPECT_TRUE(valueOfJson("{a: true}").getBool());
    EXPECT_EQ(valueOfJson("{a: NumberLong(5)}").getType(), NumberLong);
    EXPECT_EQ(valueOfJson("{a: null}").getType(), Null);
    // The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(valueOfJson("{a: /x/m}").getRegexFlags(), std::string("m"));
}

TEST(ValueTest, CreateIntOrLongAndTypedAccessors) {
    // Each limit of the 32-bit range is tested with its neighbour: 2147483647 stays an int, and
    // 2147483648 becomes a long.
    EXPECT_EQ(Value::createIntOrLong(2147483647LL).getType(), NumberInt);
    EXPECT_EQ(Value::createIntOrLong(-2147483648LL).getType(), NumberInt);
    EXPECT_EQ(Value::createIntOrLong(2147483648LL).getType(), NumberLong);
    EXPECT_EQ(Value::createIntOrLong(-2147483649LL).getType(), NumberLong);
    // Typed accessors widen but don't narrow: an int can be read as a long, while getInt on a long
    // fails even though 7 would fit.
    EXPECT_EQ(Value(7).getLong(), 7);
    EXPECT_TRUE(unittest::failsVerify([] { Value(7LL).getInt(); }, "getType() == NumberInt"));
    EXPECT_TRUE(unittest::failsVerify([] { Value(1).getString(); }, "getType() == String"));
    EXPECT_TRUE(unittest::failsVerify([] { Value(StringData("x")).getDouble(); }, "type == NumberDouble"));
}

TEST(ValueTest, ApproximateSizes) {
    // 16 is the size of a value with no payload of its own, and twelve characters still fit in it.
    EXPECT_EQ(Value(1).getApproximateSize(), 16);
    EXPECT_EQ(Value(StringData("abcdefghijkl")).getApproximateSize(), 16);
    EXPECT_EQ(Value(StringData("abcdefghijklm")).getApproximateSize(), 53);
    // Two ints add 2 * 16 = 32 bytes to the 64 of an empty array, giving 96.
    EXPECT_EQ(Value(std::vector<Value>{}).getApproximateSize(), 64);
    EXPECT_EQ(Value(std::vector<Value>{Value(1), Value(2)}).getApproximateSize(), 96);
}

struct ValueOrderCase {
    Value lhs;
    Value rhs;
    int expected;  // the sign of compare(lhs, rhs)
};

TEST(ValueCompareTest, TableOfOrders) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers compare by value across types, NaN sorts below -inf, and missing equals Undefined
    // but precedes Null. Binary data compares by length first, so "zz" precedes "aaa", and the
    // subtype decides only between equal lengths. DBRef namespaces also go by length first: "ab"
    // precedes "a.b", although '.' is a smaller byte than 'b'. Timestamp seconds are unsigned,
    // which puts 0x80000000 above 1.
    const ValueOrderCase cases[] = {
        {Value(1), Value(1LL), 0},
        {Value(1), Value(1.0), 0},
        {Value(nan), Value(-inf), -1},
        {Value(nan), Value(nan), 0},
        {Value(0.0), Value(-0.0), 0},
        {Value(), Value(Undefined), 0},
        {Value(), Value(Null), -1},
        {Value(MinKey), Value(), -1},
        {Value(MaxKey), Value::createCodeWScope("x", BSONObj()), 1},
        {Value(StringData("abc")), Value::createSymbol("abc"), 0},
        {Value(StringData("ab")), Value(StringData("abc")), -1},
        {Value(StringData("B")), Value(StringData("a")), -1},
        {valueOfJson("{a: [1, 2]}"), valueOfJson("{a: [1, 2, 0]}"), -1},
        {valueOfJson("{a: [1, 5]}"), valueOfJson("{a: [2]}"), -1},
        {Value::createBinData("zz", 2, 5), Value::createBinData("aaa", 3, 0), -1},
        {Value::createBinData("aa", 2, 0), Value::createBinData("aa", 2, 5), -1},
        {timestampValue(0x80000000u, 0), timestampValue(1, 0), 1},
        {Value::createDate(-1), Value::createDate(0), -1},
        {Value::createDBRef("a.b", OID()), Value::createDBRef("a.c", OID()), -1},
        {Value::createDBRef("ab", OID()), Value::createDBRef("a.b", OID()), -1},
        {Value(true), Value(false), 1},
        {valueOfJson("{a: {x: 1}}"), valueOfJson("{a: {x: 1, y: 0}}"), -1},
    };
    for (const ValueOrderCase& c : cases) {
        EXPECT_EQ(sign(Value::compare(c.lhs, c.rhs)), c.expected) << c.lhs << " vs " << c.rhs;
        // Each row is also run with its operands swapped, so a rule that looks at the left side
        // alone shows up here.
        EXPECT_EQ(sign(Value::compare(c.rhs, c.lhs)), -c.expected) << c.rhs << " vs " << c.lhs;
        // Hashed lookup needs equal keys to hash alike even when their types differ, as with int 1
        // and double 1.0 or a string and a symbol.
        if (c.expected == 0) {
            EXPECT_EQ(Value::Hash()(c.lhs), Value::Hash()(c.rhs)) << c.lhs << " and " << c.rhs;
        }
    }
}

// A long and a double are compared exactly: were the long rounded to a
// double, NumberLong 2^53 + 1 would equal the double 2^53 while the two longs
// 2^53 and 2^53 + 1 differ, and equality would not be transitive.
TEST(ValueCompareTest, LongAndDoubleCompareExactly) {
    const long long twoTo53 = 1LL << 53;
    EXPECT_EQ(Value::compare(Value(twoTo53 + 1), Value(static_cast<double>(twoTo53))), 1);
    EXPECT_EQ(Value::compare(Value(static_cast<double>(twoTo53)), Value(twoTo53 + 1)), -1);
    EXPECT_EQ(Value::compare(Value(twoTo53), Value(static_cast<double>(twoTo53))), 0);
    // The largest long is 2^63 - 1. Converted to a double it rounds up to 2^63 and would compare
    // equal.
    EXPECT_EQ(Value::compare(Value(std::numeric_limits<long long>::max()), Value(9223372036854775808.0)), -1);
    // -2^63 is a power of two and has an exact double, so here equality is right.
    EXPECT_EQ(Value::compare(Value(std::numeric_limits<long long>::min()), Value(-9223372036854775808.0)), 0);
    // Cutting the double to an integer would make both pairs equal. 3 lies below 3.5, but -3 lies
    // above -3.5, so the fraction counts in opposite directions.
    EXPECT_EQ(Value::compare(Value(3LL), Value(3.5)), -1);
    EXPECT_EQ(Value::compare(Value(-3LL), Value(-3.5)), 1);
    EXPECT_EQ(Value::compare(Value(0LL), Value(std::nan(""))), 1);
}

// Between a Date and a Timestamp both words are read as the integers they
// stand for (the Date signed, the Timestamp unsigned) whichever side is
// which; reading the raw words by the left side's rule gave both orders the
// same sign.
TEST(ValueCompareTest, DateAgainstTimestampIsAntisymmetric) {
    const Value date = Value::createDate(-1);
    const Value stamp = timestampValue(0, 1);
    EXPECT_EQ(Value::compare(date, stamp), -1);
    EXPECT_EQ(Value::compare(stamp, date), 1);
    // Both words have all 64 bits set, yet one stands for -1 and the other for 2^64 - 1, so
    // comparing the bits alone would find them equal.
    const Value bigStamp = timestampValue(0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(Value::compare(date, bigStamp), -1);
    EXPECT_EQ(Value::compare(bigStamp, date), 1);
    // Seconds fill the upper half of the word and the increment the lower, so zero seconds with
    // increment 5 reads as the integer 5. Equal across types, the two must also hash alike.
    EXPECT_EQ(Value::compare(Value::createDate(5), timestampValue(0, 5)), 0);
    EXPECT_EQ(Value::Hash()(Value::createDate(5)), Value::Hash()(timestampValue(0, 5)));
}

// CodeWScope values with equal code compare by their scopes' length words
// alone, as BSON element comparison does.
TEST(ValueCompareTest, CodeWScopeComparesScopesByLengthOnly) {
    // The scopes differ in field name and value but take the same number of bytes, so the values
    // compare equal and must hash alike.
    const Value lhs = Value::createCodeWScope("f", fromjson("{a: 1}"));
    const Value rhs = Value::createCodeWScope("f", fromjson("{b: 2}"));
    EXPECT_EQ(Value::compare(lhs, rhs), 0);
    EXPECT_EQ(Value::Hash()(lhs), Value::Hash()(rhs));
    // Code holding a zero byte is refused with the same error whichever side it is on.
    const Value withZero = Value::createCodeWScope(StringData("f\0g", 3), BSONObj());
    EXPECT_EQ(codeOf([&] { Value::compare(withZero, lhs); }), 16557);
    EXPECT_EQ(codeOf([&] { Value::compare(lhs, withZero); }), 16557);
}

TEST(ValueTest, WidestNumeric) {
    // The widening order is int, long, double. A pair with a non-number yields Undefined as the
    // sign that no numeric type fits.
    EXPECT_EQ(Value::getWidestNumeric(NumberInt, NumberInt), NumberInt);
    EXPECT_EQ(Value::getWidestNumeric(NumberInt, NumberLong), NumberLong);
    EXPECT_EQ(Value::getWidestNumeric(NumberLong, NumberDouble), NumberDouble);
    EXPECT_EQ(Value::getWidestNumeric(NumberInt, String), Undefined);
}

TEST(ValueCoerceTest, Booleans) {
    // NaN is true because it differs from zero, while -0.0 equals zero and is false. Empty strings
    // and arrays are true: their contents don't matter.
    EXPECT_TRUE(Value(std::nan("")).coerceToBool());
    EXPECT_FALSE(Value(-0.0).coerceToBool());
    EXPECT_TRUE(Value(StringData("")).coerceToBool());
    EXPECT_TRUE(Value(std::vector<Value>{}).coerceToBool());
    EXPECT_FALSE(Value(Undefined).coerceToBool());
    EXPECT_FALSE(Value(0LL).coerceToBool());
}

TEST(ValueCoerceTest, Numbers) {
    EXPECT_EQ(Value(3.9).coerceToInt(), 3);
    EXPECT_EQ(Value(-3.9).coerceToInt(), -3);
    // 4294967301 is 2^32 + 5, and a long converted to an int keeps its low 32 bits, which leaves
    // 5. Doubles are clamped instead, as the next test shows.
    EXPECT_EQ(Value(4294967301LL).coerceToInt(), 5);
    EXPECT_EQ(Value(-3.9).coerceToLong(), -3);
    EXPECT_EQ(Value(7).coerceToDouble(), 7.0);
    EXPECT_EQ(messageOf([] { Value(StringData("x")).coerceToInt(); }),
              "can't convert from BSON type String to int");
    // Booleans and null don't count as numbers here, and the long and double conversions report
    // different codes.
    EXPECT_EQ(codeOf([] { Value(true).coerceToLong(); }), 16004);
    EXPECT_EQ(codeOf([] { Value(Null).coerceToDouble(); }), 16005);
}

// Converting NaN or an out-of-range double to an integer type is undefined
// in C++: the bounds are applied explicitly, NaN giving the smallest value.
TEST(ValueCoerceTest, DoublesOutsideTheIntegerRangeAreClamped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Value(nan).coerceToInt(), std::numeric_limits<int>::min());
    EXPECT_EQ(Value(1e300).coerceToInt(), std::numeric_limits<int>::max());
    EXPECT_EQ(Value(-inf).coerceToInt(), std::numeric_limits<int>::min());
    // One above the largest int, so the first whole double that must be clamped.
    EXPECT_EQ(Value(2147483648.0).coerceToInt(), std::numeric_limits<int>::max());
    EXPECT_EQ(Value(-2147483648.5).coerceToInt(), std::numeric_limits<int>::min());
    EXPECT_EQ(Value(nan).coerceToLong(), std::numeric_limits<long long>::min());
    // The largest long can't be held exactly in a double; its nearest double is 2^63. An upper
    // bound written as a double must therefore clamp at equality and not only above it.
    EXPECT_EQ(Value(9223372036854775808.0).coerceToLong(), std::numeric_limits<long long>::max());
    EXPECT_EQ(Value(-1e19).coerceToLong(), std::numeric_limits<long long>::min());
}

TEST(ValueCoerceTest, DatesAndStrings) {
    // One second becomes 1000 milliseconds, and the increment of 5 is dropped.
    EXPECT_EQ(timestampValue(1, 5).coerceToDate(), 1000);
    // Milliseconds are rounded down to seconds, not towards zero: -1 gives -1, -1000 gives exactly
    // -1 and -1001 gives -2. Plain integer division would give 0, -1 and -1.
    EXPECT_EQ(Value::createDate(-1).coerceToTimeT(), -1);
    EXPECT_EQ(Value::createDate(-1000).coerceToTimeT(), -1);
    EXPECT_EQ(Value::createDate(-1001).coerceToTimeT(), -2);
    EXPECT_EQ(Value::createDate(0).coerceToString(), "1970-01-01T00:00:00");
    EXPECT_EQ(Value(0.1).coerceToString(), "0.1");
    // Doubles are written with six significant digits, so this text doesn't read back as 1234567.
    EXPECT_EQ(Value(1234567.0).coerceToString(), "1.23457e+06");
    EXPECT_EQ(Value(Null).coerceToString(), "");
    EXPECT_EQ(Value(12LL).coerceToString(), "12");
    EXPECT_EQ(messageOf([] { Value(Document()).coerceToString(); }),
              "can't convert from BSON type Object to String");
    EXPECT_EQ(codeOf([] { Value(1).coerceToDate(); }), 16006);
    EXPECT_EQ(codeOf([] { Value(1).coerceToTimestamp(); }), 16378);
    // Breaking a date into calendar fields has a limited range: a day before the epoch fails with
    // one code, and a date too far ahead with another.
    EXPECT_EQ(codeOf([] { Value::createDate(-86400LL * 1000).coerceToTm(); }), 16422);
    EXPECT_EQ(codeOf([] { Value::createDate(32535291600LL * 1000).coerceToTm(); }), 16423);
}

TEST(ValueTextTest, TextForms) {
    // toString is the display form and quotes strings. It also accepts values that coerceToString
    // refuses or renders differently, and shows bytes as two upper-case hex digits each.
    EXPECT_EQ(Value(StringData("abc")).toString(), "\"abc\"");
    EXPECT_EQ(Value(std::vector<Value>{}).toString(), "[]");
    EXPECT_EQ(Value::createBinData("\x01\xAB", 2, 0).toString(), "BinData(0, \"01AB\")");
    EXPECT_EQ(Value().toString(), "MISSING");
    EXPECT_EQ(Value::createRegEx("ab", "i").toString(), "/ab/i");
    EXPECT_EQ(Value::createCode("f()").toString(), "Code(\"f()\")");
    EXPECT_EQ(Value(std::vector<Value>{Value(1), Value(true)}).toString(), "[1, true]");
    EXPECT_EQ(Value::createDate(0).toString(), "1970-01-01T00:00:00");
    EXPECT_EQ(Value(2.5).toString(), "2.5");
}

TEST(ValueBsonTest, ArraysSkipMissingElementsAndMissingAddsNothing) {
    BSONObjBuilder builder;
    // The missing middle element is left out and not written as null, so the 2 moves from index 2
    // to index 1. A missing value on its own adds no field, so "gone" doesn't appear.
    Value(std::vector<Value>{Value(1), Value(), Value(2)}).addToBsonObj(builder, "a");
    Value().addToBsonObj(builder, "gone");
    const BSONObj out = builder.obj();
    EXPECT_EQ(out.toString(), fromjson("{a: [1, 2]}").toString());
}

TEST(ValueBsonTest, EveryTypeRoundTripsThroughBson) {
    const BSONObj source = fromjson(
        "{d: 1.5, s: 'str', o: {x: 1}, a: [1, [2]], b: {$binary: 'AQI=', $type: '05'}, u: undefined,"
        " i: ObjectId('0123456789abcdef01234567'), t: true, dt: new Date(123), n: null, r: /p/i,"
        " c: {$code: 'f()'}, i32: 5, ts: Timestamp(3, 4), l: NumberLong(9), mn: {$minKey: 1},"
        " mx: {$maxKey: 1}}");
    const Document document(source);
    EXPECT_EQ(document.toBson().toString(), source.toString());
}

// Copies by pointer and length because the serialized bytes may contain zeros.
std::string spillOfValue(const Value& value) {
    BufBuilder buf;
    value.serializeForSorter(buf);
    return std::string(buf.buf(), buf.length());
}

TEST(ValueSpillTest, EveryTypeReadsBackEqual) {
    const BSONObj source = fromjson(
        "{d: 1.5, s: 'a string longer than twelve', s2: 'short', o: {x: 1, y: 'z'}, a: [1, [2], {}],"
        " b: {$binary: 'AQI=', $type: '05'}, u: undefined, i: ObjectId('0123456789abcdef01234567'),"
        " t: true, dt: new Date(-123), n: null, r: /p/i, c: {$code: 'f()'}, i32: 5,"
        " ts: Timestamp(3, 4), l: NumberLong(9), mn: {$minKey: 1}, mx: {$maxKey: 1}}");
    std::vector<Value> values;
    for (BSONObjIterator it(source); it.hasMore();)
        values.push_back(Value(it.next()));
    // The JSON source above has no DBRef, CodeWScope, symbol or missing value, so these are added
    // by hand.
    values.push_back(Value::createDBRef("db.coll", OID("0123456789abcdef01234567")));
    values.push_back(Value::createCodeWScope("g()", fromjson("{v: 1}")));
    values.push_back(Value::createSymbol("sym"));
    values.push_back(Value());
    for (const Value& value : values) {
        const std::string bytes = spillOfValue(value);
        BufReader reader(bytes.data(), bytes.size());
        const Value back = Value::deserializeForSorter(reader, Value::SorterDeserializeSettings());
        // Reading must use up exactly the bytes written; otherwise the next value in a run of
        // records would start at the wrong place.
        EXPECT_TRUE(reader.atEof()) << value;
        // Compare alone isn't enough: it treats an int and a long of the same value as equal, and
        // likewise missing and Undefined.
        EXPECT_EQ(back.getType(), value.getType()) << value;
        EXPECT_EQ(Value::compare(back, value), 0) << value;
        back.storage().verifyRefCountingIfShould();
    }
    // Twelve and thirteen bytes again: reading back must choose inline or counted storage by the
    // same limit as direct construction.
    const std::string shortBytes = spillOfValue(Value(StringData("twelve bytes")));
    BufReader shortReader(shortBytes.data(), shortBytes.size());
    EXPECT_TRUE(Value::deserializeForSorter(shortReader, {}).storage().shortStr());
    const std::string longBytes = spillOfValue(Value(StringData("thirteen byte")));
    BufReader longReader(longBytes.data(), longBytes.size());
    EXPECT_TRUE(Value::deserializeForSorter(longReader, {}).storage().refCounter());
}

TEST(ValueSpillTest, CutOrDamagedRecordsEndWithEof) {
    const std::string bytes = spillOfValue(valueOfJson("{a: [1, 'some text', {b: 2.5}]}"));
    // Each proper prefix, the empty one included, must throw instead of giving a shortened value.
    // The full length is left out because it is a complete record.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        BufReader reader(bytes.data(), cut);
        EXPECT_THROW(Value::deserializeForSorter(reader, {}), BufReader::eof) << cut;
    }
    // A type byte and a count of 2^30 elements with nothing behind them. The read must end with
    // eof, so the count can't be taken as proof that the elements exist.
    std::string hugeCount = std::string(1, char(Array)) + bson_test::le<std::int32_t>(1 << 30);
    BufReader reader(hugeCount.data(), hugeCount.size());
    EXPECT_THROW(Value::deserializeForSorter(reader, {}), BufReader::eof);
    // A length of -5 would turn into a huge size if converted to unsigned; it must end with eof as
    // well.
    std::string negative = std::string(1, char(String)) + bson_test::le<std::int32_t>(-5);
    BufReader negativeReader(negative.data(), negative.size());
    EXPECT_THROW(Value::deserializeForSorter(negativeReader, {}), BufReader::eof);
}

}  // namespace
}  // namespace telvo
