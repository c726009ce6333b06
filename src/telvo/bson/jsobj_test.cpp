/*
 * Checks the document utilities through tables of small documents, mostly written in shell
 * notation, and through images laid out byte by byte where the exact encoding matters. Bounds,
 * number parsing and unwrapping are run through a builder, and the resulting element is then
 * inspected or compared. Elements refer to the bytes of the builder or document they came from, so
 * each test keeps that owner alive while it reads them. The last case runs the startup self-tests
 * as well.
 */
#include "telvo/bson/jsobj.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// 0xFF is MinKey's type byte read as unsigned, and 19 stands for a number that typeName has no
// case for.
TEST(BSONUtilitiesTest, TypeNames) {
    const struct {
        int type;
        const char* name;
    } rows[] = {
        {EOO, "EOO"},           {NumberDouble, "NumberDouble"}, {BinData, "BinaryData"}, {ObjectId, "OID"},
        {Null, "NULL"},         {NumberInt, "NumberInt32"},     {NumberLong, "NumberLong64"},
        {MaxKey, "MaxKey"},     {MinKey, "MinKey"},             {0xFF, "MinKey"},        {19, "Invalid"},
        {CodeWScope, "CodeWScope"},
    };
    for (const auto& row : rows)
        EXPECT_STREQ(row.name, typeName(row.type)) << row.type;
}

TEST(BSONUtilitiesTest, MatchOperatorOfFieldNames) {
    // Negative, so that falling back to the default cannot be mistaken for Equality, which is 0.
    const int kDefault = -7;
    const struct {
        const char* name;
        int code;
    } rows[] = {
        {"$gt", BSONObj::opGT},         {"$gte", BSONObj::opGTE},          {"$gtx", kDefault},
        {"$lt", BSONObj::opLT},         {"$lte", BSONObj::opLTE},          {"$in", BSONObj::opIN},
        {"$nearSphere", BSONObj::opNEAR}, {"$near", BSONObj::opNEAR},      {"$geoNear", BSONObj::opNEAR},
        {"$within", BSONObj::opWITHIN}, {"$geoWithin", BSONObj::opWITHIN},
        {"$geoIntersects", BSONObj::opGEO_INTERSECTS}, {"$maxDistance", BSONObj::opMAX_DISTANCE},
        {"$elemMatch", BSONObj::opELEM_MATCH}, {"$", kDefault},            {"gt", kDefault},
        {"$GT", kDefault},
    };
    for (const auto& row : rows) {
        BSONObjBuilder b;
        b.append(row.name, 1);
        // The temporary document lives until the end of this statement, long enough for
        // matchOperator to read the name from it.
        EXPECT_EQ(row.code, b.obj().firstElement().matchOperator(kDefault)) << row.name;
    }
    EXPECT_EQ(kDefault, BSONElement().matchOperator(kDefault));
}

// The 0 in these rows is BSONObj::Equality. The first row also shows that the later $lt has no
// influence.
TEST(BSONUtilitiesTest, EmbeddedMatchOperatorLooksAtAnObjectsFirstField) {
    EXPECT_EQ(BSONObj::opGTE, shellDoc("{ a: { $gte: 1, $lt: 2 } }").firstElement().embeddedMatchOperator());
    EXPECT_EQ(0, shellDoc("{ a: { } }").firstElement().embeddedMatchOperator());
    EXPECT_EQ(0, shellDoc("{ a: [ 1 ] }").firstElement().embeddedMatchOperator());
    EXPECT_EQ(0, shellDoc("{ a: 5 }").firstElement().embeddedMatchOperator());
}

// Some documents appear twice with different flags: { a: { $x: 1 } } passes while deep is off and
// fails once it is on, and an array _id fails only with root on. The database reference rows vary
// the order, the type and the presence of $ref, $id and $db.
TEST(BSONUtilitiesTest, OkForStorage) {
    const struct {
        const char* document;
        bool root;
        bool deep;
        ErrorCode::Error code;
        const char* reason;
    } rows[] = {
        {"{ }", true, true, ErrorCode::OK, ""},
        {"{ $ref: 'c', $id: 1 }", true, true, ErrorCode::OK, ""},
        {"{ $ref: 'c', $id: 1, $db: 'd' }", true, true, ErrorCode::OK, ""},
        {"{ $ref: 'c', $id: 1, $db: 'd', x: 2 }", true, true, ErrorCode::OK, ""},
        {"{ $ref: 'c', $id: 1, $db: 5 }", true, true, ErrorCode::DollarPrefixedFieldName,
         "$db is not valid for storage."},
        {"{ $ref: 'c', $id: 1, $x: 5 }", true, true, ErrorCode::DollarPrefixedFieldName,
         "$x is not valid for storage."},
        {"{ $id: 1, $ref: 'c' }", true, true, ErrorCode::DollarPrefixedFieldName, "$id is not valid for storage."},
        {"{ $ref: 1, $id: 1 }", true, true, ErrorCode::DollarPrefixedFieldName, "$ref is not valid for storage."},
        {"{ $ref: 'c' }", true, true, ErrorCode::DollarPrefixedFieldName, "$ref is not valid for storage."},
        {"{ x: 1, $ref: 'c', $id: 1 }", true, true, ErrorCode::DollarPrefixedFieldName,
         "$ref is not valid for storage."},
        {"{ a: { $x: 1 } }", true, false, ErrorCode::OK, ""},
        {"{ a: { $x: 1 } }", true, true, ErrorCode::DollarPrefixedFieldName, "$x is not valid for storage."},
        {"{ a: [ { b: { 'c.d': 1 } } ] }", false, true, ErrorCode::DottedFieldName,
         "c.d is not valid for storage."},
        {"{ 'a.b': 1 }", false, false, ErrorCode::DottedFieldName, "a.b is not valid for storage."},
        {"{ _id: [ 1 ] }", true, false, ErrorCode::InvalidIdField,
         "_id is not valid for storage because it is of type Array"},
        {"{ _id: undefined }", true, false, ErrorCode::InvalidIdField,
         "_id is not valid for storage because it is of type Undefined"},
        {"{ _id: [ 1 ] }", false, true, ErrorCode::OK, ""},
        {"{ a: { _id: [ 1 ] } }", true, true, ErrorCode::OK, ""},
        {"{ a: { $ref: 'c', $id: 1 } }", true, true, ErrorCode::OK, ""},
    };
    for (const auto& row : rows) {
        const Status status = shellDoc(row.document).okForStorage(row.root, row.deep);
        EXPECT_EQ(row.code, status.code()) << row.document << " root " << row.root << " deep " << row.deep;
        if (!status.isOK()) {
            EXPECT_EQ(row.reason, status.reason()) << row.document;
        }
    }
    // Called without arguments, the check returns a bool. It looks into embedded documents, since
    // $x is found, but does not apply the _id rule of the top level.
    EXPECT_FALSE(shellDoc("{ a: { $x: 1 } }").okForStorage());
    EXPECT_TRUE(shellDoc("{ _id: [ 1 ] }").okForStorage());
}

// The scope document of a code value is a nested level like any other, so its names are checked
// only when deep is on.
TEST(BSONUtilitiesTest, OkForStorageChecksTheScopeOfCode) {
    BSONObjBuilder b;
    b.appendCodeWScope("f", "x", shellDoc("{ $bad: 1 }"));
    const BSONObj withScope = b.obj();
    EXPECT_EQ(ErrorCode::DollarPrefixedFieldName, withScope.okForStorage(false, true).code());
    EXPECT_TRUE(withScope.okForStorage(false, false).isOK());
}

TEST(BSONUtilitiesTest, OkForStorageOfDeepNestingNeedsNoCallStack) {
    // Nested far beyond what recursion over the call stack would survive:
    // each level is a size word, an Object named "a", the inner level and
    // the end marker, 8 bytes around the 5-byte innermost document.
    static constexpr int kDepth = 200000;
    static constexpr int kLevelBytes = 8;
    std::string image;
    // Writes the openings from the outermost level inwards. The size for a level is 5 + 8 * level:
    // 13 bytes for the innermost wrapper and 1,600,005 for the whole image.
    for (int level = kDepth; level >= 1; --level) {
        const std::int32_t size = kEmptyBSONObjSize + level * kLevelBytes;
        image.append(reinterpret_cast<const char*>(&size), 4);
        // The literal is split because 'a' is a hex digit and would otherwise be read as part of
        // the escape. The explicit length keeps the NUL that ends the name.
        image.append("\x03" "a\0", 3);
    }
    image.append("\x05\0\0\0\0", 5);
    // One end marker for each level, all together at the end, since every level closes right after
    // the one inside it.
    image.append(kDepth, '\0');
    const BSONObj deep(image.data());
    EXPECT_TRUE(deep.okForStorage(true, true).isOK());
}

// The caller supplies the builder because the returned element points into its buffer; a builder
// local to this function would leave it dangling.
BSONElement minOf(BSONObjBuilder& b, int type) {
    b.appendMinElementForType("x", type);
    return b.done().firstElement();
}

BSONElement maxOf(BSONObjBuilder& b, int type) {
    b.appendMaxElementForType("x", type);
    return b.done().firstElement();
}

// The lower bound may equal a value of the type, so it is tested with "at most". The samples avoid
// the top values that are themselves bounds, such as true for Bool, so the upper bound can be
// tested as strictly greater.
TEST(BSONUtilitiesTest, ClassBoundsBracketEveryValueOfTheType) {
    const BSONObj samples = [] {
        BSONObjBuilder b;
        b.append("d", -1e300);
        b.append("i", 7);
        b.append("l", 9223372036854775807LL);
        b.append("s", StringData("zzz"));
        b.appendSymbolString("y", "aaa");
        b.append("o", shellDoc("{ a: 1 }"));
        b.appendArray("a", shellDoc("{ 0: 1 }"));
        b.appendBinData("b", 3, BinDataGeneral, "abc");
        b.appendOID("id", nullptr, true);
        b.append("t", false);
        b.appendDate("dt", Date_t(123456));
        b.appendTimestamp("ts", 77);
        b.appendRegex("r", "x", "i");
        b.appendCode("c", "f()");
        b.appendCodeWScope("cs", "g()", shellDoc("{ v: 1 }"));
        return b.obj();
    }();
    BSONObjIterator i(samples);
    while (i.hasMore()) {
        const BSONElement value = i.next();
        // Two builders, because both bounds have to stay readable at the same time.
        BSONObjBuilder low;
        BSONObjBuilder high;
        const BSONElement minimum = minOf(low, value.type());
        const BSONElement maximum = maxOf(high, value.type());
        // Passing false leaves the field names out of the comparison; the bounds are named "x" and
        // the samples are not.
        EXPECT_LE(minimum.woCompare(value, false), 0) << value.toString();
        EXPECT_GT(maximum.woCompare(value, false), 0) << value.toString();
    }
}

// Pins the bounds that lie outside the type asked for, or that are easy to get wrong: the one
// below Date is the Bool true, and the one above String is an empty Object.
TEST(BSONUtilitiesTest, ClassBoundsOfSelectedTypes) {
    {
        BSONObjBuilder b;
        const BSONElement e = minOf(b, Date);
        EXPECT_EQ(Bool, e.type());
        EXPECT_TRUE(e.boolean());
    }
    {
        BSONObjBuilder b;
        const BSONElement e = maxOf(b, String);
        EXPECT_EQ(Object, e.type());
        EXPECT_TRUE(e.embeddedObject().isEmpty());
    }
    {
        BSONObjBuilder b;
        EXPECT_EQ(MaxKey, maxOf(b, CodeWScope).type());
    }
    {
        BSONObjBuilder b;
        EXPECT_EQ(-DBL_MAX, minOf(b, NumberInt).numberDouble());
    }
    {
        BSONObjBuilder b;
        const BSONElement e = maxOf(b, Timestamp);
        // The highest timestamp has all 32 increment bits set and 2147483647 seconds; the accessor
        // reports milliseconds, hence the factor of 1000 in 64-bit arithmetic.
        EXPECT_EQ(0xffffffffU, e.timestampIncrement());
        EXPECT_EQ(2147483647ULL * 1000, e.timestampMillis());
    }
    // The cast gives the list a single element type, which the range loop needs to deduce it. Each
    // of the two methods has its own error code, so a mix-up between them would show.
    for (int type : {int(EOO), 19, 100}) {
        BSONObjBuilder b;
        EXPECT_EQ(10061, unittest::thrownException([&] { b.appendMinElementForType("x", type); })->code);
        EXPECT_EQ(14853, unittest::thrownException([&] { b.appendMaxElementForType("x", type); })->code);
    }
}

// Refused texts are listed with the type EOO: nothing was appended, so the first element of the
// finished document is the end marker. The rows around seven characters show the switch from int
// to long long, with the minus sign counted.
TEST(BSONUtilitiesTest, AppendNumberFromText) {
    const struct {
        const char* text;
        bool ok;
        BSONType type;
        double value;
    } rows[] = {
        {"12", true, NumberInt, 12},
        {"-123456", true, NumberInt, -123456},
        {"1234567", true, NumberInt, 1234567},
        {"-1234567", true, NumberLong, -1234567},
        {"12345678", true, NumberLong, 12345678},
        {"9223372036854775807", true, NumberLong, 9223372036854775807.0},
        {"1.5", true, NumberDouble, 1.5},
        {"-.5", true, NumberDouble, -0.5},
        {"9223372036854775808", false, EOO, 0},
        {"1.2.3", false, EOO, 0},
        {"+1", false, EOO, 0},
        {"1e5", false, EOO, 0},
        {"", false, EOO, 0},
        {"-", false, EOO, 0},
        {".", false, EOO, 0},
        {"1-2", false, EOO, 0},
    };
    for (const auto& row : rows) {
        BSONObjBuilder b;
        EXPECT_EQ(row.ok, b.appendNumberFromText("n", row.text)) << row.text;
        const BSONObj result = b.obj();
        EXPECT_EQ(row.type, result.firstElement().type()) << row.text;
        if (row.ok) {
            // All types are compared as doubles. The largest long long has no exact double, but
            // the literal in the table and the stored value round to the same one, so they still
            // match.
            EXPECT_EQ(row.value, result.firstElement().numberDouble()) << row.text;
        }
    }
}

// Compares rendered text, which shows the field name, the value and any operator left in place.
// The "$t" row has its 't' one position too early to count as a comparison, so it stays wrapped.
TEST(BSONUtilitiesTest, AppendUnwrappingComparison) {
    const struct {
        const char* document;
        const char* appended;
    } rows[] = {
        {"{ a: { $gt: 5 } }", "{ a: 5 }"},
        {"{ a: { $lte: 'x', $gt: 1 } }", "{ a: \"x\" }"},
        {"{ a: { $in: [ 1 ] } }", "{ a: { $in: [ 1 ] } }"},
        {"{ a: { $t: 1 } }", "{ a: { $t: 1 } }"},
        {"{ a: { } }", "{ a: {} }"},
        {"{ a: 3 }", "{ a: 3 }"},
    };
    for (const auto& row : rows) {
        BSONObjBuilder b;
        b.appendUnwrappingComparison(shellDoc(row.document).firstElement());
        EXPECT_EQ(row.appended, b.obj().toString()) << row.document;
    }
}

// Every byte of the two halves is different, so a swap of the halves or of the byte order would be
// caught.
TEST(BSONUtilitiesTest, AppendOpTimeStoresIncrementThenSeconds) {
    BSONObjBuilder b;
    b.appendOpTime("t", OpTime(0x01020304, 0x0a0b0c0d));
    const BSONObj document = b.obj();
    const BSONElement e = document.firstElement();
    ASSERT_EQ(Timestamp, e.type());
    const unsigned char expected[8] = {0x0d, 0x0c, 0x0b, 0x0a, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(expected, e.value(), 8));
}

// The size word of the broken document is right: 4 size bytes, 3 for type and name, 4 for the
// length, 2 for the text and 1 end marker make 14. Only the string length of 100 is wrong, where 2
// would fit, so the validator has to look inside the element.
TEST(BSONUtilitiesTest, ValidAndMd5Hex) {
    EXPECT_TRUE(shellDoc("{ a: 1 }").valid());
    // A String whose length word runs past the document.
    const char broken[] = {14, 0, 0, 0, 2, 'a', 0, 100, 0, 0, 0, 'x', 0, 0};
    EXPECT_FALSE(BSONObj(broken).valid());
    EXPECT_EQ("f39755a59b651f9cd33d55ee80c6ae5b", BSONObj().md5Hex());
    EXPECT_EQ("1a828ae28b6596c91f4a90bdec953a0d", shellDoc("{ a: 1 }").md5Hex());
}

// Seven bytes are 4 for the size, 1 for the type, 1 for the empty name's NUL and 1 for the end
// marker. The loop checks that all four documents hold one nameless element.
TEST(BSONUtilitiesTest, ConstantDocuments) {
    EXPECT_EQ(7, minKeyDocument().objsize());
    EXPECT_EQ(MinKey, minKeyDocument().firstElement().type());
    EXPECT_EQ(MaxKey, maxKeyDocument().firstElement().type());
    EXPECT_EQ(Null, nullKeyDocument().firstElement().type());
    EXPECT_EQ(Undefined, undefinedKeyDocument().firstElement().type());
    for (const BSONObj* document :
         {&minKeyDocument(), &maxKeyDocument(), &nullKeyDocument(), &undefinedKeyDocument()}) {
        EXPECT_STREQ("", document->firstElement().fieldName());
        EXPECT_EQ(1, document->nFields());
    }
}

// Makes the startup self-tests part of this run; an exception from one of them fails the case.
TEST(BSONUtilitiesTest, StartupSelfTestsPass) {
    EXPECT_NO_THROW(StartupTest::runTests());
}

}  // namespace
}  // namespace telvo
