/*
 * Runs FieldParser over small documents and checks the returned state, the output value and the
 * message text. Documents come from shellDoc where the shell text is enough, and from a
 * BSONObjBuilder where the exact stored number type matters. The calls go through the forms that
 * take a whole document, so the lookup by name is exercised together with the type check. Within a
 * test the output variables are reused from step to step, so the order of the steps matters to
 * what a check proves.
 */
#include "telvo/bson/field_parser.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// value carries over between the calls: it stays false through the invalid and absent cases, turns
// true by the default and false again by a stored value. Reordering the calls would make some
// checks pass without a write.
TEST(FieldParserTest, BoolStatesAndMessage) {
    const BSONField<bool> plain("b");
    const BSONField<bool> withDefault("b", true);
    bool value = false;
    std::string message;
    // A null is a present field of the wrong type, so the state is FieldInvalid and not FieldNone.
    EXPECT_EQ(FieldParser::FieldInvalid, FieldParser::extract(shellDoc("{ b: null }"), plain, &value, &message));
    EXPECT_EQ("wrong type for 'b' field, expected boolean, found b: null", message);
    EXPECT_FALSE(value);
    // The number 1 is not taken as true, and a null message pointer is accepted on the failing
    // path.
    EXPECT_EQ(FieldParser::FieldInvalid, FieldParser::extract(shellDoc("{ b: 1 }"), plain, &value, nullptr));
    EXPECT_EQ(FieldParser::FieldNone, FieldParser::extract(shellDoc("{ }"), plain, &value, &message));
    EXPECT_FALSE(value);
    EXPECT_EQ(FieldParser::FieldDefault, FieldParser::extract(shellDoc("{ }"), withDefault, &value, &message));
    EXPECT_TRUE(value);
    // value is true from the default here, so false proves that the stored value was written and
    // won over the default.
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(shellDoc("{ b: false }"), withDefault, &value));
    EXPECT_FALSE(value);
    // The b inside x is not found, because the lookup does not descend into subdocuments.
    EXPECT_EQ(FieldParser::FieldNone, FieldParser::extract(shellDoc("{ x: { b: true } }"), plain, &value));
}

// The expected word of each extraction, seen through a field of the wrong type.
TEST(FieldParserTest, WrongTypeNamesTheExpectedWord) {
    // An array is the wrong type for all the extractions below but that of BSONArray, which gets a
    // string instead.
    const BSONObj document = shellDoc("{ f: [ 1 ] }");
    const BSONObj notArray = shellDoc("{ f: 'x' }");
    std::string message;
    // The extraction is an argument of this call, so it has run and filled message before the body
    // reads it. Searching up to ", found" makes the word match to its end, and as the words all
    // differ, a message left by the previous call would fail.
    auto expectWord = [&](FieldParser::FieldState state, const char* word) {
        EXPECT_EQ(FieldParser::FieldInvalid, state) << word;
        EXPECT_NE(std::string::npos, message.find(std::string("expected ") + word + ", found")) << message;
    };
    // i and l may stay uninitialized: the extractions here must fail, which leaves the output
    // untouched, and nothing reads them.
    int i;
    long long l;
    std::string s;
    BSONObj o;
    BSONArray a;
    Date_t d;
    OpTime t;
    OID id;
    expectWord(FieldParser::extract(document, BSONField<int>("f"), &i, &message), "integer");
    expectWord(FieldParser::extract(document, BSONField<long long>("f"), &l, &message), "long");
    expectWord(FieldParser::extract(document, BSONField<std::string>("f"), &s, &message), "string");
    expectWord(FieldParser::extract(document, BSONField<BSONObj>("f"), &o, &message), "object");
    expectWord(FieldParser::extract(notArray, BSONField<BSONArray>("f"), &a, &message), "array");
    expectWord(FieldParser::extract(document, BSONField<Date_t>("f"), &d, &message), "date");
    expectWord(FieldParser::extract(document, BSONField<OpTime>("f"), &t, &message), "timestamp");
    expectWord(FieldParser::extract(document, BSONField<OID>("f"), &id, &message), "OID");
    expectWord(FieldParser::extractNumber(document, BSONField<int>("f"), &i, &message), "number");
    expectWord(FieldParser::extractIdValue(document, BSONField<BSONObj>("f"), &o, &message), "id");
}

TEST(FieldParserTest, StoredValues) {
    BSONObjBuilder b;
    b.append("i", 7);
    b.append("l", 1LL << 40);
    b.append("d", 2.9);
    b.append("s", StringData("text"));
    b.appendDate("date", Date_t(123456789));
    // The high 32 bits hold 5 and the low 32 bits hold 9, which read back below as OpTime(5, 9).
    b.appendTimestamp("ts", (5ULL << 32) | 9);
    b.append("o", shellDoc("{ x: 1 }"));
    b.appendArray("a", shellDoc("{ 0: 2 }"));
    OID oid;
    oid.init();
    b.append("id", oid);
    const BSONObj document = b.obj();

    int i = 0;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<int>("i"), &i));
    EXPECT_EQ(7, i);
    EXPECT_EQ(FieldParser::FieldInvalid, FieldParser::extract(document, BSONField<int>("l"), &i));
    // 2.9 is cut to 2, not rounded to 3.
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extractNumber(document, BSONField<int>("d"), &i));
    EXPECT_EQ(2, i);
    long long l = 0;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<long long>("l"), &l));
    EXPECT_EQ(1LL << 40, l);
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extractNumber(document, BSONField<long long>("i"), &l));
    EXPECT_EQ(7, l);
    std::string s;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<std::string>("s"), &s));
    EXPECT_EQ("text", s);
    Date_t date;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<Date_t>("date"), &date));
    EXPECT_EQ(123456789ULL, date.millis);
    OpTime t;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<OpTime>("ts"), &t));
    EXPECT_EQ(OpTime(5, 9), t);
    BSONObj o;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<BSONObj>("o"), &o));
    EXPECT_TRUE(o.isOwned());
    EXPECT_EQ("{ x: 1 }", o.toString());
    BSONArray a;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<BSONArray>("a"), &a));
    EXPECT_TRUE(a.isOwned());
    EXPECT_EQ(2, a.firstElement().numberInt());
    OID found;
    EXPECT_EQ(FieldParser::FieldSet, FieldParser::extract(document, BSONField<OID>("id"), &found));
    EXPECT_EQ(oid, found);
}

TEST(FieldParserTest, IdValueIsReWrappedUnderTheEmptyName) {
    BSONObj out;
    // The source document is a temporary that is gone after this statement, so the reads of out
    // below depend on its being an owned copy.
    EXPECT_EQ(FieldParser::FieldSet,
              FieldParser::extractIdValue(shellDoc("{ _id: 'x' }"), BSONField<BSONObj>("_id"), &out));
    EXPECT_TRUE(out.isOwned());
    EXPECT_EQ(1, out.nFields());
    EXPECT_STREQ("", out.firstElement().fieldName());
    EXPECT_EQ("x", out.firstElement().str());

    // The default's own field name is dropped and its value kept: { anything: 4 } comes out as 4
    // under the empty name.
    const BSONField<BSONObj> withDefault("_id", shellDoc("{ anything: 4 }"));
    EXPECT_EQ(FieldParser::FieldDefault, FieldParser::extractIdValue(shellDoc("{ }"), withDefault, &out));
    EXPECT_STREQ("", out.firstElement().fieldName());
    EXPECT_EQ(4, out.firstElement().numberInt());
}

}  // namespace
}  // namespace telvo
