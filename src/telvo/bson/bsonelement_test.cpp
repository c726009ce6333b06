/*
 * Builds small documents with BSONObjBuilder, takes elements out of them by name and checks type,
 * size, value reads, conversions and failure codes. An element only points into its document, so
 * each test keeps the BSONObj in a local for as long as its elements are read. Failures are
 * observed through codeOf and messageOf, which run a lambda and give the number or text of what it
 * raised. The malformed cases skip the builder and place an element directly over raw bytes.
 */
#include "telvo/bson/bsonelement.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"

namespace telvo {
namespace {

using namespace bson_test;

// Each size is the type byte, the name with its zero byte, and the value. The sums beside the
// appends use that order, so "d" is 1 + 2 + 8 = 11. A type whose layout changes needs its sum and
// its row in the table below changed together.
TEST(BSONElementTest, EveryTypeHasItsSize) {
    const OID id = OID::from("abcdefghijkl");
    BSONObjBuilder scope;
    scope.append("x", 1);
    const BSONObj scopeDoc = scope.obj();
    const char bin[] = {1, 2, 3};

    BSONObjBuilder b;
    b.append("d", 1.5);                              // 1 + 2 + 8
    b.append("s", "abc");                            // 1 + 2 + 4 + 4
    // An empty document still takes 5 bytes: its int32 length word and the closing EOO byte.
    b.append("o", BSONObj());                     // 1 + 2 + 5
    b.appendArray("a", BSONObj());                // 1 + 2 + 5
    b.appendBinData("b", 3, BinDataGeneral, bin);    // 1 + 2 + 5 + 3
    b.appendUndefined("u");                          // 1 + 2
    b.append("i", id);                               // 1 + 2 + 12
    b.append("t", true);                             // 1 + 2 + 1
    b.appendDate("dt", Date_t(5));                   // 1 + 3 + 8
    b.appendNull("n");                               // 1 + 2
    // A regex has no length word. Its value is two C strings in a row, so "ab" and "i" take 3 + 2
    // bytes, and size must leave the layout table and measure them out of line.
    b.appendRegex("r", "ab", "i");                   // 1 + 2 + 3 + 2
    // The length word counts only the namespace with its zero byte, here 5. The word itself and
    // the 12 id bytes are the 16 extra bytes in the layout table.
    b.appendDBRef("ref", "db.c", id);                // 1 + 4 + 4 + 5 + 12
    b.appendCode("c", "f()");                        // 1 + 2 + 4 + 4
    b.appendSymbolString("sy", "x");                 // 1 + 3 + 4 + 2
    // The value holds a total length word, a code length word, the code with its zero byte and the
    // scope document: 4 + 4 + 4 + 12. Its first word already counts the whole value, which is why
    // the layout table adds 0 for this type.
    b.appendCodeWScope("cw", "f()", scopeDoc);       // 1 + 3 + 4 + 4 + 4 + 12
    b.append("ni", 7);                               // 1 + 3 + 4
    b.appendTimestamp("ts", 0x0000000500000002ULL);  // 1 + 3 + 8
    b.append("nl", 7LL);                             // 1 + 3 + 8
    b.appendMaxKey("mx");                            // 1 + 3
    b.appendMinKey("mn");                            // 1 + 3
    const BSONObj o = b.obj();

    struct Case {
        const char* name;
        BSONType type;
        int size;
    };
    const Case cases[] = {
        {"d", NumberDouble, 11}, {"s", String, 11},     {"o", Object, 8},     {"a", Array, 8},
        {"b", BinData, 11},      {"u", Undefined, 3},   {"i", ObjectId, 15},  {"t", Bool, 4},
        {"dt", Date, 12},        {"n", Null, 2 + 1},    {"r", RegEx, 8},      {"ref", DBRef, 26},
        {"c", Code, 11},         {"sy", Symbol, 10},    {"cw", CodeWScope, 28}, {"ni", NumberInt, 8},
        {"ts", Timestamp, 12},   {"nl", NumberLong, 12}, {"mx", MaxKey, 4},   {"mn", MinKey, 4},
    };
    for (const Case& c : cases) {
        const BSONElement e = o.getField(c.name);
        EXPECT_EQ(c.type, e.type()) << c.name;
        EXPECT_EQ(c.size, e.size()) << c.name;
        EXPECT_EQ(c.size - e.fieldNameBytes() - 1, e.valueBytes()) << c.name;
        // The limit equals the element's exact size, so the bounded form has to accept an element
        // that ends on its last available byte.
        EXPECT_EQ(c.size, e.size(c.size)) << c.name;
    }
    // nFields steps from element to element by size, so this also shows that the twenty sizes lead
    // exactly to the closing EOO, which is not counted.
    EXPECT_EQ(20, o.nFields());
}

// The name must come back as a separate empty string: the default element points to a single
// static byte, and the usual name address, one past the type byte, would lie outside it.
TEST(BSONElementTest, EooIsOneByteWithoutName) {
    const BSONElement e;
    EXPECT_TRUE(e.eoo());
    EXPECT_EQ(1, e.size());
    EXPECT_EQ(0, e.fieldNameBytes());
    EXPECT_STREQ("", e.fieldName());
    EXPECT_TRUE(e.fieldNameSlice().empty());
}

TEST(BSONElementTest, Accessors) {
    const OID id = OID::from("0123456789ab");
    BSONObjBuilder scope;
    scope.append("x", 1);
    const char bin[] = {9, 8, 7, 6, 5};
    BSONObjBuilder b;
    b.append("s", "text");
    b.appendSymbolString("sy", "sym");
    b.appendDBRef("ref", "db.coll", id);
    b.appendCodeWScope("cw", "f()", scope.obj());
    b.appendBinData("bin", 5, BinDataGeneral, bin);
    b.appendBinData("old", 5, ByteArrayDeprecated, bin);
    b.appendRegex("r", "^a", "im");
    // The seconds are the high word and the increment the low one. In little-endian order the
    // increment comes first in the value, so timestampMillis reads at offset 4 and gives 5 * 1000.
    b.appendTimestamp("ts", (5ULL << 32) | 2);
    // All 64 bits are set here, and they must come back as -1, so dates before the epoch survive
    // the unsigned storage.
    b.appendDate("dt", Date_t(static_cast<unsigned long long>(-1LL)));
    b.append("i", id);
    const BSONObj o = b.obj();

    EXPECT_EQ("text", o.getField("s").str());
    // Four characters plus the zero byte.
    EXPECT_EQ(5, o.getField("s").valuestrsize());
    EXPECT_STREQ("text", o.getField("s").stringValueOrEmpty());
    // A Symbol is laid out like a String, but str and stringValueOrEmpty test the type and give
    // empty text. valuestr makes no such test and reads the characters.
    EXPECT_EQ("", o.getField("sy").str());
    EXPECT_STREQ("", o.getField("sy").stringValueOrEmpty());
    EXPECT_STREQ("sym", o.getField("sy").valuestr());

    EXPECT_STREQ("db.coll", o.getField("ref").dbrefNamespace());
    EXPECT_EQ(id, o.getField("ref").dbrefId());

    const BSONElement cw = o.getField("cw");
    EXPECT_STREQ("f()", cw.codeWScopeCode());
    EXPECT_EQ(4, cw.codeWScopeCodeLen());
    // Equal addresses show that the scope object is a view into the same bytes, not a copy.
    EXPECT_EQ(cw.codeWScopeObject().bytes(), cw.codeWScopeScopeData());
    EXPECT_EQ(1, cw.codeWScopeObject().getField("x").numberInt());

    int len = 0;
    const char* data = o.getField("bin").binData(len);
    EXPECT_EQ(5, len);
    EXPECT_EQ(9, data[0]);
    EXPECT_EQ(BinDataGeneral, o.getField("bin").binDataType());
    data = o.getField("bin").binDataPayload(len);
    EXPECT_EQ(5, len);
    data = o.getField("old").binDataPayload(len);
    // Of the 5 stored bytes the first 4 count as the inner word, leaving one byte, the 5. Those
    // four bytes do not spell 1, so the length comes from the outer word less 4, not from the
    // inner word's value.
    EXPECT_EQ(1, len);  // the inner length word is skipped
    EXPECT_EQ(5, data[0]);

    EXPECT_STREQ("^a", o.getField("r").regex());
    EXPECT_STREQ("im", o.getField("r").regexFlags());

    EXPECT_EQ(5000ULL, o.getField("ts").timestampMillis());
    EXPECT_EQ(2u, o.getField("ts").timestampIncrement());
    EXPECT_EQ(-1LL, o.getField("dt").date().asInt64());
    EXPECT_EQ(-1LL, o.getField("dt").checkedDate().asInt64());
    EXPECT_EQ(id, o.getField("i").oid());
}

TEST(BSONElementTest, NumberConversions) {
    BSONObjBuilder b;
    b.append("big", 4294967297LL);
    b.append("pos", 3.9);
    b.append("neg", -3.9);
    b.append("huge", 1e20);
    b.append("nan", std::numeric_limits<double>::quiet_NaN());
    b.append("int", -5);
    b.append("s", "5");
    const BSONObj o = b.obj();

    // 4294967297 is 2^32 + 1. Narrowing a NumberLong keeps the low 32 bits, hence 1, while an
    // out-of-range double gives the minimum instead.
    EXPECT_EQ(1, o.getField("big").numberInt());
    EXPECT_EQ(3, o.getField("pos").numberInt());
    EXPECT_EQ(-3, o.getField("neg").numberInt());
    EXPECT_EQ(INT_MIN, o.getField("huge").numberInt());
    EXPECT_EQ(INT_MIN, o.getField("nan").numberInt());
    EXPECT_EQ(LLONG_MIN, o.getField("huge").numberLong());
    EXPECT_EQ(LLONG_MIN, o.getField("nan").numberLong());
    EXPECT_EQ(-3, o.getField("neg").numberLong());
    EXPECT_EQ(-5LL, o.getField("int").numberLong());
    EXPECT_DOUBLE_EQ(4294967297.0, o.getField("big").numberDouble());
    // A string is never parsed as a number, so "5" reads as 0.
    EXPECT_EQ(0, o.getField("s").numberInt());
    EXPECT_EQ(0, o.getField("s").numberDouble());

    // Unlike numberInt above, intFieldOrMin goes through double and truncateDoubleToInt, so the
    // same field is out of range and gives INT_MIN rather than 1. Callers cannot swap the two for
    // large values.
    EXPECT_EQ(INT_MIN, o.intFieldOrMin("big"));
    EXPECT_EQ(3, o.intFieldOrMin("pos"));
    EXPECT_EQ(INT_MIN, o.intFieldOrMin("s"));
    EXPECT_EQ(INT_MIN, o.intFieldOrMin("missing"));

    EXPECT_EQ(13118, codeOf([&] { o.getField("s").checkedNumber(); }));
    EXPECT_EQ(-5, o.getField("int").Int());
    EXPECT_EQ(4294967297LL, o.getField("big").checkedLong());
    EXPECT_EQ(3.9, o.getField("pos").checkedDouble());
}

// numberInt and numberLong of each number type and of types that are no
// number, read from an element whose sizes are measured (as getField hands it
// out) and from one made from its bytes alone, whose name is measured when
// its value is first read.
TEST(BSONElementTest, NumberReadsOfMeasuredAndUnmeasuredElements) {
    struct Case {
        const char* name;
        int asInt;
        long long asLong;
    };
    BSONObjBuilder b;
    b.append("i", -305419896);
    // Eleven characters exceed the 8 bytes cStringLength looks at in line, so the length is 8 plus
    // strlen of the remaining "ame". The short names end inside the loop.
    b.append("a long name", 4294967297LL);
    b.append("d", -3.9);
    b.append("s", "5");
    b.appendBool("longer than a window", true);
    b.appendNull("n");
    const BSONObj o = b.obj();
    const Case cases[] = {
        {"i", -305419896, -305419896},
        {"a long name", 1, 4294967297LL},
        {"d", -3, -3},
        {"s", 0, 0},
        {"longer than a window", 0, 0},
        {"n", 0, 0},
    };
    for (const Case& c : cases) {
        const BSONElement measured = o.getField(c.name);
        EXPECT_EQ(c.asInt, measured.numberInt()) << c.name;
        EXPECT_EQ(c.asLong, measured.numberLong()) << c.name;
        // A new element is made for each read, so both numberInt and numberLong start with the
        // name unmeasured. Sharing one would let the first call cache the length for the second.
        EXPECT_EQ(c.asInt, BSONElement(measured.rawdata()).numberInt()) << c.name;
        EXPECT_EQ(c.asLong, BSONElement(measured.rawdata()).numberLong()) << c.name;
    }
    EXPECT_EQ(0, BSONElement().numberInt());
    EXPECT_EQ(0, BSONElement().numberLong());
}

// Only EOO, Undefined, Null, false and numeric zero are false. Negative zero compares equal to
// zero and is false; NaN does not and is true. An empty string and MinKey are true because their
// types are not in that list.
TEST(BSONElementTest, TrueValue) {
    BSONObjBuilder b;
    b.append("nan", std::numeric_limits<double>::quiet_NaN());
    b.append("negzero", -0.0);
    b.append("empty", "");
    b.appendMinKey("min");
    b.appendNull("null");
    b.appendUndefined("undef");
    b.append("zero", 0);
    b.append("zeroLong", 0LL);
    b.append("f", false);
    b.append("t", true);
    const BSONObj o = b.obj();
    const struct {
        const char* name;
        bool expected;
    } cases[] = {{"nan", true},  {"negzero", false}, {"empty", true},    {"min", true},
                 {"null", false}, {"undef", false},  {"zero", false},    {"zeroLong", false},
                 {"f", false},    {"t", true},       {"missing", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, o.getField(c.name).trueValue()) << c.name;
    EXPECT_TRUE(o.boolFieldOrFalse("t"));
    // No conversion happens here: the field is a NumberInt, so boolFieldOrFalse answers false from
    // the type alone, without reading the value.
    EXPECT_FALSE(o.boolFieldOrFalse("zero"));
    EXPECT_FALSE(o.boolFieldOrFalse("missing"));
}

TEST(BSONElementTest, TypedAccessorsFailWithTheirCodes) {
    BSONObjBuilder b;
    b.appendSymbolString("sym", "x");
    b.append("n", 1);
    const BSONObj o = b.obj();
    const BSONElement sym = o.getField("sym");
    const BSONElement n = o.getField("n");

    EXPECT_EQ(13111, codeOf([&] { sym.String(); }));
    // The numbers are the actual type, Symbol, and then the expected one, String.
    EXPECT_EQ("wrong type for field (sym) 14 != 2", messageOf([&] { sym.String(); }));
    // A missing field arrives as EOO and gets a message of its own, without a name, since the
    // element has none to show.
    EXPECT_EQ("field not found, expected type 16", messageOf([&] { o.getField("x").Int(); }));
    EXPECT_EQ(10063, codeOf([&] { n.dbrefNamespace(); }));
    EXPECT_EQ(10064, codeOf([&] { n.dbrefId(); }));
    EXPECT_EQ(10065, codeOf([&] { n.checkedObject(); }));
    EXPECT_EQ("invalid parameter: expected an object (n)", messageOf([&] { n.Obj(); }));
    EXPECT_EQ(16177, codeOf([&] { n.codeWScopeCode(); }));
    EXPECT_EQ(16178, codeOf([&] { n.codeWScopeCodeLen(); }));
    EXPECT_EQ(16177, codeOf([&] { n.codeWScopeScopeData(); }));
    EXPECT_EQ(0, codeOf([&] { n.regex(); }));
    // The 0 is the position find returns: the message must begin with this text. The line number
    // after the colon is left out, so edits to that source do not break the test.
    EXPECT_EQ(0u, messageOf([&] { n.binDataType(); }).find("assertion src/telvo/bson/bsonelement.cpp:"));
}

TEST(BSONElementTest, BadTypeBytes) {
    const struct {
        // type() goes through signed char, so 0xFE is reported as -2, while 0x13 stays 19. Neither
        // is in the layout table, so size goes out of line and fails.
        char type;
        const char* text;
    } cases[] = {{'\xFE', "BSONElement: bad type -2"}, {'\x13', "BSONElement: bad type 19"}};
    for (const auto& c : cases) {
        const std::string doc = rawDocument(std::string(1, c.type) + "a" + std::string(1, '\0'));
        // The offset of 4 skips the document's length word and lands on the type byte.
        const BSONElement e(doc.data() + 4);
        EXPECT_EQ(10320, codeOf([&] { e.size(); }));
        EXPECT_EQ(c.text, messageOf([&] { e.size(); }));
        // The bounded size reports a bad type under a different code from the unbounded one, so
        // the two paths can be told apart.
        const BSONElement bounded(doc.data() + 4);
        EXPECT_EQ(13655, codeOf([&] { bounded.size(4); }));
    }
}

TEST(BSONElementTest, WrapCopiesTheElement) {
    BSONObjBuilder b;
    b.append("a", 5);
    const BSONObj o = b.obj();
    const BSONObj wrapped = o.firstElement().wrapInObject();
    EXPECT_TRUE(wrapped.isOwned());
    // Byte equality holds because the source document has this one field and nothing else.
    EXPECT_TRUE(wrapped.binaryEqual(o));
    const BSONObj renamed = o.firstElement().wrapWithName("bb");
    EXPECT_STREQ("bb", renamed.firstElement().fieldName());
    EXPECT_EQ(5, renamed.firstElement().numberInt());
    BSONObjBuilder outer;
    outer.append("sub", o);
    // The temporary document lives until the end of the full expression, so the element is read
    // before the bytes it views can go away. Storing the element and reading it in a later
    // statement would not be valid.
    EXPECT_EQ(5, outer.obj().getField("sub")["a"].numberInt());
}

}  // namespace
}  // namespace telvo
