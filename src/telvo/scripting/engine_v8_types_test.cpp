// The script classes of BSON values: their constructors, methods and errors,
// and every BSON type through a script value and back.
#include "telvo/scripting/engine_v8.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/scripting/engine_v8_test_support.h"

namespace telvo {
namespace {

struct ScriptTextCase {
    const char* expression;
    const char* expected;
};

const ScriptTextCase kScriptClassCases[] = {
    // ObjectId
    {"ObjectId().str == ObjectId().str", "false"},
    {"ObjectId().str.length", "24"},
    {"ObjectId('0123456789ABCDEF01234567').str", "0123456789abcdef01234567"},
    {"new ObjectId('0123456789abcdef0123456').str", "error: invalid object id: length"},
    {"ObjectId('0123456789abcdef012345678')", "error: invalid object id: length"},
    {"ObjectId('0123456789abcdef0123456g')", "error: invalid object id: not hex"},
    {"ObjectId(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25)",
     "error: Too many arguments. Max is 24"},
    {"ObjectId() instanceof ObjectId", "true"},
    // DBRef and DBPointer
    {"DBRef('c', 5).$ref + DBRef('c', 5).$id", "c5"},
    {"DBRef('c')", "error: DBRef needs 2 arguments"},
    {"DBRef(1, 2)", "error: DBRef 1st parameter must be a string"},
    {"DBPointer('db.c', ObjectId('0123456789abcdef01234567')).id.str", "0123456789abcdef01234567"},
    {"DBPointer('db.c')", "error: DBPointer needs 2 arguments"},
    {"DBPointer(1, 2)", "error: DBPointer 1st parameter must be a string"},
    {"DBPointer('db.c', 2)", "error: DBPointer 2nd parameter must be an ObjectId"},
    // BinData and its factories
    {"BinData(0, 'abc')", "error: invalid base64"},
    {"BinData(256, '')", "error: BinData subtype must be a Number between 0 and 255 inclusive)"},
    {"BinData('0', 'AQID')", "error: BinData subtype must be a Number between 0 and 255 inclusive)"},
    {"BinData(0)", "error: BinData takes 2 arguments -- BinData(subtype,data)"},
    {"BinData(0, '').len", "0"},
    {"BinData(0, 'AQID').hex()", "010203"},
    {"BinData(0, 'AQID').toString()", "BinData(0,\"AQID\")"},
    {"BinData(4, 'AQID').base64()", "AQID"},
    {"BinData(0, 'AQID').len + ',' + BinData(0, 'AQID').type", "3,0"},
    {"(function () { var b = BinData(0, 'AQID'); b.len = 9; return b.hex() })()", "010203"},
    {"HexData(0, 'abc').hex()", "ab"},
    {"HexData(0, 'abc').len", "1"},
    {"HexData(256, 'ab')", "error: HexData subtype must be a Number between 0 and 255 inclusive"},
    {"HexData(0)", "error: HexData needs 2 arguments"},
    {"UUID('0123456789abcdef0123456789abcde')", "error: UUID string must have 32 characters"},
    {"UUID()", "error: UUID needs 1 argument"},
    {"UUID('0123456789abcdef0123456789abcdef').type", "3"},
    {"MD5('0123456789ABCDEF0123456789abcdef').type", "5"},
    {"MD5('0123456789ABCDEF0123456789abcdef').hex()", "0123456789abcdef0123456789abcdef"},
    {"MD5('0')", "error: MD5 string must have 32 characters"},
    // NumberLong
    {"NumberLong('9007199254740993').floatApprox", "9007199254740992"},
    {"NumberLong('9007199254740993').top + ',' + NumberLong('9007199254740993').bottom", "2097152,1"},
    {"NumberLong('9007199254740993').toString()", "NumberLong(\"9007199254740993\")"},
    {"NumberLong('9007199254740993').valueOf()", "9007199254740992"},
    {"NumberLong('-5').top + ',' + NumberLong('-5').bottom", "-1,-5"},
    {"NumberLong('-5').toString() + NumberLong(-5).toString()", "NumberLong(-5)NumberLong(-5)"},
    {"'top' in NumberLong(-5)", "false"},
    {"NumberLong(2147483647).toString()", "NumberLong(2147483647)"},
    {"NumberLong(2147483648).toString()", "NumberLong(\"2147483648\")"},
    {"NumberLong(-2147483648).toString()", "NumberLong(\"-2147483648\")"},
    {"NumberLong(1.9).toNumber()", "1"},
    {"NumberLong(-1.9).toNumber()", "-1"},
    {"NumberLong('12abc')", "error: could not convert \"12abc\" to NumberLong"},
    {"NumberLong('')", "error: could not convert \"\" to NumberLong"},
    {"NumberLong(null)", "error: could not convert \"null\" to NumberLong"},
    {"NumberLong('99999999999999999999')", "error: could not convert \"99999999999999999999\" to NumberLong"},
    {"NumberLong(1, 2)", "error: NumberLong needs 0, 1 or 3 arguments"},
    {"NumberLong(0, 1, 4294967295).toNumber()", "8589934591"},
    {"NumberLong().toNumber()", "0"},
    {"NumberLong(5) + 1", "6"},
    // NumberInt
    {"NumberInt(4294967297).toNumber()", "1"},
    {"NumberInt('12').valueOf()", "12"},
    {"NumberInt().toString()", "NumberInt(0)"},
    {"NumberInt(-7).toString()", "NumberInt(-7)"},
    {"NumberInt(1, 2)", "error: NumberInt needs 0 or 1 arguments"},
    {"Object.keys(NumberInt(3)).length", "0"},
    // Timestamp
    {"Timestamp(2147483647, 1).t", "2147483647"},
    {"Timestamp(2147483648, 1)",
     "error: The first argument must be in seconds; 2147483648 is too large (max 2147483647)"},
    {"Timestamp(1)", "error: Timestamp needs 0 or 2 arguments"},
    {"Timestamp('1', 1)", "error: Timestamp time must be a number"},
    {"Timestamp(1, '1')", "error: Timestamp increment must be a number"},
    {"Timestamp(-5, 2).t + ',' + Timestamp(-5, 2).i", "-5,2"},
    {"Timestamp().t + ',' + Timestamp().i", "0,0"},
    // MinKey and MaxKey
    {"MinKey() === MinKey", "true"},
    {"new MinKey() === MinKey", "true"},
    {"MaxKey() === MaxKey && new MaxKey() === MaxKey", "true"},
    {"MinKey.tojson()", "{ \"$minKey\" : 1 }"},
    {"MaxKey.tojson()", "{ \"$maxKey\" : 1 }"},
    // Object.bsonsize and bsonWoCompare
    {"Object.bsonsize({})", "5"},
    {"Object.bsonsize(null)", "0"},
    {"Object.bsonsize(undefined)", "error: argument to bsonsize has to be an object"},
    {"Object.bsonsize()", "error: bsonsize needs 1 argument"},
    {"Object.bsonsize({a: 'xy'})", "15"},
    // Conversion's limits hold for values the classes convert.
    {"(function () { var c = {}; c.self = c; return Object.bsonsize(c) })()",
     "error: Exceeded depth limit of 500 when converting js object to BSON. Do you have a cycle?"},
    {"(function () { var a = []; a.push(a); return Object.bsonsize({a: a}) })()",
     "error: Exceeded depth limit of 500 when converting js object to BSON. Do you have a cycle?"},
    {"Object.bsonsize({s: new Array(16 * 1024 * 1024 - 12).join('x')})", "16777216"},
    {"Object.bsonsize({s: new Array(16 * 1024 * 1024 - 11).join('x')})",
     "error: Converting from JavaScript to BSON failed: Object size 16777217 exceeds limit of 16777216 bytes."},
    {"bsonWoCompare({a: 1}, {b: 1}) != 0", "true"},
    {"bsonWoCompare({a: 1}, {a: 1})", "0"},
    {"bsonWoCompare({a: 1})", "error: bsonWoCompare needs 2 argument"},
    {"bsonWoCompare(1, {})", "error: first argument to bsonWoCompare has to be an object"},
    {"bsonWoCompare({}, 1)", "error: second argument to bsonWoCompare has to be an object"},
};

TEST(V8ScriptClassesTest, ConstructorsMethodsAndErrorsAsScriptsSeeThem) {
    auto scope = unittest::newTestV8Scope();
    for (const ScriptTextCase& c : kScriptClassCases)
        EXPECT_EQ(c.expected, unittest::scriptTextOf(*scope, c.expression)) << c.expression;
}

TEST(V8ScriptClassesTest, ConstructionChecksItsReceiver) {
    auto scope = unittest::newTestV8Scope();
    const std::string text = unittest::scriptTextOf(*scope, "NumberLong.prototype.toString.call({})");
    EXPECT_EQ(0u, text.find("error: ")) << text;
}

// A field of every type that comes back from a script as itself.
BSONObj oneFieldOfEveryRoundTrippingType() {
    const OID oid("0123456789abcdef01234567");
    BSONObjBuilder b;
    b.append("double", -0.25);
    b.append("string", "t\xc3\xa9xt");
    b.append("object", fromjson("{x: 1.0, y: {z: 'deep'}}"));
    b.appendArray("array", fromjson("{'0': 1.0, '1': 'two'}"));
    b.appendBinData("binGeneral", 3, BinDataGeneral, "abc");
    b.appendBinData("binEmpty", 0, BinDataGeneral, "");
    b.appendBinData("binUuid", 4, static_cast<BinDataType>(3), "\x01\x02\x03\x04");
    b.appendBinData("binUser", 2, static_cast<BinDataType>(128), "\xff\x00");
    b.append("oid", oid);
    b.append("yes", true);
    b.appendDate("date", Date_t(1234567));
    b.appendDate("before1970", Date_t(static_cast<unsigned long long>(-86400000LL)));
    b.appendNull("null");
    b.appendRegex("regex", "^a.c", "im");
    b.appendDBRef("pointer", "db.coll", oid);
    b.appendTimestamp("timestamp", (7ULL << 32) | 9);
    b.append("int", 5);
    b.append("intMin", std::numeric_limits<int>::min());
    for (long long value : {0LL, 9007199254740991LL, 9007199254740992LL, -1LL, std::numeric_limits<long long>::min(),
                            std::numeric_limits<long long>::max()})
        b.append("long" + std::to_string(value), value);
    b.appendMinKey("min");
    b.appendMaxKey("max");
    return b.obj();
}

// One element per BSON type a script can hold, set as a field of a document
// the script rewrites, so that each value goes through its script form.
TEST(V8ScriptClassesTest, EveryTypeRoundTripsThroughItsScriptValue) {
    auto scope = unittest::newTestV8Scope();
    const BSONObj all = oneFieldOfEveryRoundTrippingType();

    for (BSONObjIterator it(all); it.hasMore();) {
        const BSONElement e = it.next();
        BSONObjBuilder one;
        one.append(e);
        scope->setObject("doc", one.obj(), false);
        ASSERT_TRUE(scope->exec("doc.v = doc['" + std::string(e.fieldName()) + "']; copy = {v: doc.v}", "copy",
                                false, true, true));
        const BSONObj copy = scope->getObject("copy");
        const BSONElement back = copy.getField("v");
        BSONObjBuilder expected;
        // Numbers of 32 bits become script Numbers, which come back as doubles.
        if (e.type() == NumberInt)
            expected.append("v", e.numberDouble());
        else
            expected.appendAs(e, "v");
        const BSONObj expectedDoc = expected.obj();
        EXPECT_EQ(expectedDoc.firstElement().type(), back.type()) << e.fieldName();
        EXPECT_EQ(0, expectedDoc.firstElement().woCompare(back, false))
            << e.fieldName() << ": " << expectedDoc.toString() << " came back as " << back.toString();
    }
}

// The types a script holds in a form of another type come back as that type.
TEST(V8ScriptClassesTest, TypesWithoutAScriptFormOfTheirOwnComeBackAsTheirNearestType) {
    auto scope = unittest::newTestV8Scope();
    BSONObjBuilder b;
    b.appendUndefined("undefined");
    b.appendSymbolString("symbol", "sym");
    b.appendCode("code", "function (x) { return x; }");
    b.appendCodeWScope("codeWScope", "function () { return 1; }", BSONObj());
    b.append("int", 7);
    const BSONObj all = b.obj();
    scope->setObject("doc", all, false);
    ASSERT_TRUE(scope->exec("copy = {undefined: doc.undefined, symbol: doc.symbol, code: doc.code, "
                            "codeWScope: doc.codeWScope, int: doc.int}",
                            "copy", false, true, true));
    const BSONObj copy = scope->getObject("copy");
    BSONObjBuilder expected;
    expected.appendNull("undefined");
    expected.append("symbol", "sym");
    expected.appendCode("code", "function (x) { return x; }");
    expected.appendCode("codeWScope", "function () { return 1; }");
    expected.append("int", 7.0);
    EXPECT_TRUE(expected.obj().binaryEqual(copy)) << copy.toString();
}

// Values made by scripts convert to the BSON types of their classes.
TEST(V8ScriptClassesTest, ScriptMadeValuesConvertToTheirTypes) {
    auto scope = unittest::newTestV8Scope();
    ASSERT_TRUE(scope->exec("v = {oid: ObjectId('0123456789abcdef01234567'), "
                            "ptr: DBPointer('db.c', ObjectId('0123456789abcdef01234567')), "
                            "ref: DBRef('c', 7), bin: HexData(5, '0a0b'), "
                            "big: NumberLong('-9223372036854775808'), three: NumberLong(0, 1, 4294967295), "
                            "frac: NumberLong(-1.9), i: NumberInt(-3), ts: Timestamp(10, 20), min: MinKey, max: MaxKey, "
                            "late: new Date(-1.5), invalid: new Date(NaN)}",
                            "made", false, true, true));
    const BSONObj v = scope->getObject("v");
    EXPECT_EQ(OID("0123456789abcdef01234567"), v.getField("oid").oid());
    EXPECT_EQ(DBRef, v.getField("ptr").type());
    EXPECT_STREQ("db.c", v.getField("ptr").dbrefNamespace());
    BSONObjBuilder ref;
    ref.append("$ref", "c");
    ref.append("$id", 7.0);
    EXPECT_TRUE(ref.obj().binaryEqual(v.getField("ref").Obj())) << v.getField("ref").toString();
    int length = 0;
    const char* bytes = v.getField("bin").binData(length);
    EXPECT_EQ(std::string("\x0a\x0b", 2), std::string(bytes, length));
    EXPECT_EQ(5, v.getField("bin").binDataType());
    EXPECT_EQ(std::numeric_limits<long long>::min(), v.getField("big").numberLong());
    EXPECT_EQ(8589934591LL, v.getField("three").numberLong());
    EXPECT_EQ(-1, v.getField("frac").numberLong());
    EXPECT_EQ(NumberInt, v.getField("i").type());
    EXPECT_EQ(-3, v.getField("i").numberInt());
    EXPECT_EQ(10000ULL, v.getField("ts").timestampMillis());
    EXPECT_EQ(20u, v.getField("ts").timestampIncrement());
    EXPECT_EQ(MinKey, v.getField("min").type());
    EXPECT_EQ(MaxKey, v.getField("max").type());
    EXPECT_EQ(Object, scope->type("MinKey"));
    EXPECT_EQ(-1LL, static_cast<long long>(v.getField("late").date().millis));
    EXPECT_EQ(std::numeric_limits<long long>::min(), static_cast<long long>(v.getField("invalid").date().millis));
}

// Only a first field "$ref" of type String followed by "$id" makes a DBRef:
// a document whose first field is of any other type, or of another name,
// is a lazy object, whatever follows it.
TEST(V8ScriptClassesTest, OnlyAStringRefFollowedByAnIdMakesADbRef) {
    auto scope = unittest::newTestV8Scope();
    const BSONObj everyType = oneFieldOfEveryRoundTrippingType();
    BSONObjBuilder b;
    for (BSONObjIterator it(everyType); it.hasMore();)
        b.appendAs(it.next(), "$ref");
    b.appendUndefined("$ref");
    b.appendSymbolString("$ref", "sym");
    b.appendCode("$ref", "function () {}");
    b.appendCodeWScope("$ref", "function () {}", BSONObj());
    b.append("ref", "c");
    const BSONObj firsts = b.obj();
    for (BSONObjIterator it(firsts); it.hasMore();) {
        const BSONElement first = it.next();
        BSONObjBuilder doc;
        doc.append(first);
        doc.append("$id", 7);
        scope->setObject("doc", doc.obj(), true);
        const bool dbRef = first.type() == String && first.fieldNameSlice() == "$ref";
        ASSERT_TRUE(scope->exec("isRef = doc instanceof DBRef; id = doc.$id", "ref", false, true, true));
        EXPECT_EQ(dbRef, scope->getBoolean("isRef")) << first.toString();
        EXPECT_EQ(7, scope->getNumber("id")) << first.toString();
    }
}

}  // namespace
}  // namespace telvo
