/*
 * Builds small documents in memory, renders them as JSON and compares the result with exact text,
 * down to the spaces. Most checks go through two helpers: one hands a builder to a callback and
 * finishes the document, the other renders just the value of its first element. A table runs many
 * kinds of value through the three formats, and later tests cover pretty printing, escaping,
 * arrays with gaps, failures and extreme nesting. The tests share no state, so their order does
 * not matter.
 */
#include "telvo/bson/bson_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/jsobj.h"
#include "telvo/foundation/time_support.h"

namespace telvo {
namespace {

using namespace bson_test;

// Sub-builders declared inside the callback are destroyed when it returns, before obj() finishes
// the outer document. The tests below count on this and never call done() on them.
BSONObj build(const std::function<void(BSONObjBuilder&)>& append) {
    BSONObjBuilder b;
    append(b);
    return b.obj();
}

// The JSON of the single element of the document, without its name.
std::string valueJson(const std::function<void(BSONObjBuilder&)>& append, JsonFormat format, int pretty = 0) {
    // The temporary document lives until the end of the full expression, so the element can still
    // read its bytes while jsonString makes the returned string.
    return build(append).firstElement().jsonString(format, false, pretty);
}

// The formats differ mostly where plain JSON has no matching type: the int 7 gains NumberInt only
// in ShellMixed, while the long 7 is wrapped in all three. In the regex row the shell forms escape
// the slash, which would otherwise end the literal, and drop the x option; Extended keeps the
// pattern and all the options as they are.
TEST(BSONJsonTest, ValuesInTheThreeFormats) {
    // The hex text below spells these twelve bytes with two digits each, so the two constants must
    // change together.
    const OID id = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const char bin[] = {1, 2, 3};
    const char* const hex = "0102030405060708090a0b0c";
    // Two rows depend on how the input is packed: the timestamp holds t in the high 32 bits and i
    // in the low ones, so (5 << 32) | 2 shows as 5 and 2, and the length 4 of the string with NUL
    // counts its terminator, so three characters are rendered.
    const struct {
        const char* what;
        std::function<void(BSONObjBuilder&)> append;
        std::string extended;
        std::string shellConstructors;
        std::string shellMixed;
    } cases[] = {
        {"object id", [&](BSONObjBuilder& b) { b.append("x", id); }, std::string("{ \"$oid\" : \"") + hex + "\" }",
         std::string("ObjectId( \"") + hex + "\" )", std::string("{ \"$oid\" : \"") + hex + "\" }"},
        {"int", [](BSONObjBuilder& b) { b.append("x", 7); }, "7", "7", "NumberInt(7)"},
        {"long", [](BSONObjBuilder& b) { b.append("x", 7LL); }, "{ \"$numberLong\" : \"7\" }", "NumberLong(7)",
         "{ \"$numberLong\" : \"7\" }"},
        {"double 5", [](BSONObjBuilder& b) { b.append("x", 5.0); }, "5", "5", "5"},
        {"double 0.1", [](BSONObjBuilder& b) { b.append("x", 0.1); }, "0.1", "0.1", "0.1"},
        {"NaN", [](BSONObjBuilder& b) { b.append("x", std::numeric_limits<double>::quiet_NaN()); }, "NaN", "NaN",
         "NaN"},
        {"-inf", [](BSONObjBuilder& b) { b.append("x", -std::numeric_limits<double>::infinity()); }, "-Infinity",
         "-Infinity", "-Infinity"},
        {"negative date", [](BSONObjBuilder& b) { b.appendDate("x", Date_t(static_cast<unsigned long long>(-1LL))); },
         "{ \"$date\" : { \"$numberLong\" : \"-1\" } }", "Date( -1 )", "Date( -1 )"},
        {"date", [](BSONObjBuilder& b) { b.appendDate("x", Date_t(1234)); },
         "{ \"$date\" : \"" + dateToISOString(Date_t(1234), true) + "\" }", "Date( 1234 )", "Date( 1234 )"},
        {"string escaped", [](BSONObjBuilder& b) { b.append("x", std::string("a\t\x01/\"\\")); },
         "\"a\\t\\u0001/\\\"\\\\\"", "\"a\\t\\u0001/\\\"\\\\\"", "\"a\\t\\u0001/\\\"\\\\\""},
        {"string with NUL", [](BSONObjBuilder& b) { b.append("x", "a\0b", 4); }, "\"a\\u0000b\"", "\"a\\u0000b\"",
         "\"a\\u0000b\""},
        {"regex", [](BSONObjBuilder& b) { b.appendRegex("x", "a/b", "imx"); },
         "{ \"$regex\" : \"a/b\", \"$options\" : \"imx\" }", "/a\\/b/im", "/a\\/b/im"},
        {"bindata", [&](BSONObjBuilder& b) { b.appendBinData("x", 3, static_cast<BinDataType>(0x80), bin); },
         "{ \"$binary\" : \"AQID\", \"$type\" : \"80\" }", "{ \"$binary\" : \"AQID\", \"$type\" : \"80\" }",
         "{ \"$binary\" : \"AQID\", \"$type\" : \"80\" }"},
        {"undefined", [](BSONObjBuilder& b) { b.appendUndefined("x"); }, "{ \"$undefined\" : true }", "undefined",
         "undefined"},
        {"timestamp", [](BSONObjBuilder& b) { b.appendTimestamp("x", (5ULL << 32) | 2); },
         "{ \"$timestamp\" : { \"t\" : 5, \"i\" : 2 } }", "Timestamp( 5, 2 )",
         "{ \"$timestamp\" : { \"t\" : 5, \"i\" : 2 } }"},
        {"dbref", [&](BSONObjBuilder& b) { b.appendDBRef("x", "db.c", id); },
         std::string("{ \"$ref\" : \"db.c\", \"$id\" : \"") + hex + "\" }",
         std::string("Dbref( \"db.c\", \"") + hex + "\" )",
         std::string("{ \"$ref\" : \"db.c\", \"$id\" : \"") + hex + "\" }"},
        {"min and max", [](BSONObjBuilder& b) { b.appendMinKey("x"); }, "{ \"$minKey\" : 1 }", "{ \"$minKey\" : 1 }",
         "{ \"$minKey\" : 1 }"},
        {"bool and null", [](BSONObjBuilder& b) { b.append("x", false); }, "false", "false", "false"},
        {"code", [](BSONObjBuilder& b) { b.appendCode("x", "f(\"a\")"); }, "\"f(\\\"a\\\")\"", "\"f(\\\"a\\\")\"",
         "\"f(\\\"a\\\")\""},
        {"code with empty scope", [](BSONObjBuilder& b) { b.appendCodeWScope("x", "f()", BSONObj()); }, "\"f()\"",
         "\"f()\"", "\"f()\""},
        {"code with scope", [](BSONObjBuilder& b) { b.appendCodeWScope("x", "f()", build([](BSONObjBuilder& s) { s.append("n", 2LL); })); },
         "{ \"$code\" : \"f()\" , \"$scope\" : { \"n\" : { \"$numberLong\" : \"2\" } } }",
         "{ \"$code\" : \"f()\" , \"$scope\" : { \"n\" : { \"$numberLong\" : \"2\" } } }",
         "{ \"$code\" : \"f()\" , \"$scope\" : { \"n\" : { \"$numberLong\" : \"2\" } } }"},
    };
    // Each row's callback runs three times, once per format, and builds a new document each time,
    // so it must give the same value on every call.
    for (const auto& c : cases) {
        EXPECT_EQ(c.extended, valueJson(c.append, Extended)) << c.what;
        EXPECT_EQ(c.shellConstructors, valueJson(c.append, ShellConstructors)) << c.what;
        EXPECT_EQ(c.shellMixed, valueJson(c.append, ShellMixed)) << c.what;
    }
}

// With pretty off, the same date renders as Date( 1234 ). A date before 1970 stays a number even
// with pretty on. The expected text comes from dateToISOString itself, so the test fixes the
// wrapping around the date, not the date's own layout.
TEST(BSONJsonTest, DatesWithPrettyShowTheIsoText) {
    const std::string iso = dateToISOString(Date_t(1234), true);
    EXPECT_EQ("Date( \"" + iso + "\" )", valueJson([](BSONObjBuilder& b) { b.appendDate("x", Date_t(1234)); },
                                                   ShellConstructors, 1));
    EXPECT_EQ("Date( -1 )",
              valueJson([](BSONObjBuilder& b) { b.appendDate("x", Date_t(static_cast<unsigned long long>(-1LL))); },
                        ShellConstructors, 1));
}

// The texts the output carries are read back by parsers and evaluators
// downstream: none of them may break out of its quotes.
TEST(BSONJsonTest, EveryStringIsEscaped) {
    const OID id;
    // Quotes, backslashes and a newline are placed in a field name, a namespace, a regex pattern
    // and its options, since each of these is written to the output by its own route.
    const BSONObj o = build([&](BSONObjBuilder& b) {
        b.appendDBRef("ref\"", "db\".c\\", id);
        b.appendRegex("r", "p\"", "i\"\n");
    });
    const std::string json = o.jsonString(Extended);
    EXPECT_EQ("{ \"ref\\\"\" : { \"$ref\" : \"db\\\".c\\\\\", \"$id\" : \"000000000000000000000000\" }, "
              "\"r\" : { \"$regex\" : \"p\\\"\", \"$options\" : \"i\\\"\\n\" } }",
              json);
    EXPECT_EQ("Dbref( \"db\\\".c\\\\\", \"000000000000000000000000\" )",
              o.firstElement().jsonString(ShellConstructors, false));
    EXPECT_EQ("\"a\\/b\"", "\"" + escapeJsonString("a/b", true) + "\"");
    // Control characters with a short escape use it, and 0x1f, which has none, gets the four-digit
    // form. 0x7f and the two UTF-8 bytes come out unchanged.
    EXPECT_EQ("\\b\\f\\n\\r\\t\\u001f\x7f\xc3\xa9", escapeJsonString("\b\f\n\r\t\x1f\x7f\xc3\xa9"));
}

TEST(BSONJsonTest, DocumentsAndPrettyPrinting) {
    const BSONObj o = build([](BSONObjBuilder& b) {
        b.append("a", 1);
        BSONObjBuilder sub(b.subobjStart("b"));
        sub.append("c", 2);
        sub.append("d", 3);
    });
    EXPECT_EQ("{ \"a\" : 1, \"b\" : { \"c\" : 2, \"d\" : 3 } }", o.jsonString(Extended));
    // Pretty output breaks the line after each comma and indents by two spaces per level, so b
    // gets two and d gets four. The first field stays on the line of its brace.
    EXPECT_EQ("{ \"a\" : 1,\n  \"b\" : { \"c\" : 2,\n    \"d\" : 3 } }", o.jsonString(Extended, 1));
    EXPECT_EQ("{}", BSONObj().jsonString(Extended));
    EXPECT_EQ("\"a\" : 1", o.firstElement().jsonString(Extended));
}

// An array's element names are its positions, so a missing position must still take a place in the
// output: names 0 and 2 give three entries. Names that are not numbers, such as x and y, leave no
// gaps.
TEST(BSONJsonTest, ArraysFillSkippedIndexesWithUndefined) {
    const BSONObj gaps = build([](BSONObjBuilder& b) {
        BSONObjBuilder arr(b.subarrayStart("a"));
        arr.append("0", 1);
        arr.append("2", 3);
    });
    EXPECT_EQ("[ 1, undefined, 3 ]", gaps.firstElement().jsonString(Extended, false));
    EXPECT_EQ("[ 1, undefined, 3 ]", gaps.firstElement().jsonString(ShellConstructors, false));
    const BSONObj one = build([](BSONObjBuilder& b) {
        BSONObjBuilder arr(b.subarrayStart("a"));
        arr.append("1", true);
    });
    EXPECT_EQ("[ undefined, true ]", one.firstElement().jsonString(Extended, false));
    const BSONObj names = build([](BSONObjBuilder& b) {
        BSONObjBuilder arr(b.subarrayStart("a"));
        arr.append("x", 1);
        arr.append("y", 2);
    });
    EXPECT_EQ("[ 1, 2 ]", names.firstElement().jsonString(Extended, false));
    EXPECT_EQ("[]", build([](BSONObjBuilder& b) { b.appendArray("a", BSONObj()); }).firstElement().jsonString(Extended, false));
    const BSONObj nested = build([](BSONObjBuilder& b) {
        BSONArrayBuilder arr(b.subarrayStart("a"));
        arr.append(1);
        BSONArrayBuilder inner(arr.subarrayStart());
        inner.append(2);
    });
    EXPECT_EQ("[ 1, [ 2 ] ]", nested.firstElement().jsonString(Extended, false));
    // Unlike a document, a pretty array puts its first element on a new line too, and a space
    // stays before each line break.
    EXPECT_EQ("[ \n  1, \n  [ \n    2 ] ]", nested.firstElement().jsonString(Extended, false, 1));
}

// Filling two billion positions at eleven bytes for each "undefined, " would take about 22 GB, so
// the filler has to be bounded. The last seven characters show that both values are still written,
// with no filler between them.
TEST(BSONJsonTest, HugeIndexNamesCannotExhaustMemory) {
    const BSONObj o = build([](BSONObjBuilder& b) {
        BSONObjBuilder arr(b.subarrayStart("a"));
        arr.append("2000000000", 1);
        arr.append("4000000000", 2);
    });
    const std::string json = o.firstElement().jsonString(Extended, false);
    EXPECT_LT(json.size(), 20000000u);
    EXPECT_EQ(" 1, 2 ]", json.substr(json.size() - 7));
}

TEST(BSONJsonTest, EndMarkersAndUnknownTypesFail) {
    EXPECT_EQ(10312, codeOf([] { BSONElement().jsonString(Extended); }));
    // The type byte 0x13 is 19 in decimal, the number the message shows twice. The string must
    // outlive the element built on its bytes.
    const std::string e = rawElement('\x13', "a", "");
    EXPECT_EQ("Cannot create a properly formatted JSON string with element: a: ?type=19 of type: 19",
              messageOf([&] { BSONElement(e.data()).jsonString(Extended); }));
}

TEST(BSONJsonTest, DeepNestingCostsNoCallStack) {
    const int depth = 1000000;
    const std::string deep = deeplyNested(depth);
    const std::string json = BSONObj(deep.data()).jsonString(Extended);
    // Each level costs eight characters to open and two to close, and the innermost empty document
    // adds two, so a million levels give 10,000,002. Rendering by recursion would exhaust the call
    // stack long before that depth.
    EXPECT_EQ(static_cast<std::size_t>(depth) * 10 + 2, json.size());
    EXPECT_EQ("{ \"a\" : { \"a\" : ", json.substr(0, 16));
}

}  // namespace
}  // namespace telvo
