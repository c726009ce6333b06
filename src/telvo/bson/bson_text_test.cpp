/*
 * Pins the exact text that BSON documents and elements render to, in a short form that cuts long
 * values and a full form that does not. Well-formed input is made with a builder, mostly through
 * textOf, while corrupt, unknown-type or very deep input is laid out as raw bytes and wrapped in a
 * BSONObj or BSONElement directly. Failures are compared by error code or message through codeOf
 * and messageOf. The last test also uses shared state, the global log domain, and has to detach
 * its recorder again.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/jsobj.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/recording_appender_test_support.h"

namespace telvo {
namespace {

using namespace bson_test;

// Runs append on a fresh builder and renders the finished document in object form; full is passed
// on as toString's second argument, which lifts the cuts on long values.
std::string textOf(const std::function<void(BSONObjBuilder&)>& append, bool full = false) {
    BSONObjBuilder b;
    append(b);
    return b.obj().toString(false, full);
}

TEST(BSONTextTest, ValuesByType) {
    const OID id = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const char bin[] = {1, 2, 3};
    // Two expected texts differ from the numbers passed in. The timestamp (5 << 32) | 2 prints as
    // 5000|2: the high half is multiplied by 1000, the low half is shown as is. The date goes in
    // as an unsigned value but prints signed, as -5.
    const struct {
        const char* what;
        std::function<void(BSONObjBuilder&)> append;
        const char* text;
    } cases[] = {
        {"empty", [](BSONObjBuilder&) {}, "{}"},
        {"nested", [](BSONObjBuilder& b) {
             b.append("a", 1);
             // Nothing closes sub explicitly: it ends with the lambda's scope, before textOf calls
             // obj() on the outer builder.
             BSONObjBuilder sub(b.subobjStart("b"));
             sub.append("c", 2);
         },
         "{ a: 1, b: { c: 2 } }"},
        {"double 3", [](BSONObjBuilder& b) { b.append("d", 3.0); }, "{ d: 3.0 }"},
        {"double 2.5", [](BSONObjBuilder& b) { b.append("d", 2.5); }, "{ d: 2.5 }"},
        {"double 1e20", [](BSONObjBuilder& b) { b.append("d", 1e20); }, "{ d: 1e+20 }"},
        {"int and long", [](BSONObjBuilder& b) {
             b.append("i", 3);
             b.append("l", -3LL);
         },
         "{ i: 3, l: -3 }"},
        {"array", [](BSONObjBuilder& b) {
             BSONArrayBuilder a(b.subarrayStart("a"));
             a.append(1);
             a.append(2);
         },
         "{ a: [ 1, 2 ] }"},
        {"empty array", [](BSONObjBuilder& b) { b.appendArray("a", BSONObj()); }, "{ a: [] }"},
        {"string and symbol", [](BSONObjBuilder& b) {
             b.append("s", "x");
             b.appendSymbolString("y", "z");
         },
         "{ s: \"x\", y: \"z\" }"},
        {"code", [](BSONObjBuilder& b) { b.appendCode("c", "f()"); }, "{ c: f() }"},
        {"bindata", [&](BSONObjBuilder& b) { b.appendBinData("b", 3, BinDataGeneral, bin); }, "{ b: BinData }"},
        {"undefined and null", [](BSONObjBuilder& b) {
             b.appendUndefined("u");
             b.appendNull("n");
         },
         "{ u: undefined, n: null }"},
        {"object id", [&](BSONObjBuilder& b) { b.append("_id", id); }, "{ _id: ObjectId('0102030405060708090a0b0c') }"},
        {"bool", [](BSONObjBuilder& b) { b.append("t", true); }, "{ t: true }"},
        {"date", [](BSONObjBuilder& b) { b.appendDate("d", Date_t(static_cast<unsigned long long>(-5LL))); },
         "{ d: new Date(-5) }"},
        {"regex", [](BSONObjBuilder& b) { b.appendRegex("r", "^a", "i"); }, "{ r: /^a/i }"},
        {"dbref", [&](BSONObjBuilder& b) { b.appendDBRef("r", "db.c", id); },
         "{ r: DBRef('db.c',0102030405060708090a0b0c) }"},
        {"code with scope", [](BSONObjBuilder& b) {
             BSONObjBuilder scope;
             scope.append("x", 1);
             b.appendCodeWScope("c", "f()", scope.obj());
         },
         "{ c: CodeWScope( f(), { x: 1 }) }"},
        {"timestamp", [](BSONObjBuilder& b) { b.appendTimestamp("t", (5ULL << 32) | 2); }, "{ t: Timestamp 5000|2 }"},
        {"min and max", [](BSONObjBuilder& b) {
             b.appendMinKey("a");
             b.appendMaxKey("b");
         },
         "{ a: MinKey, b: MaxKey }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, textOf(c.append)) << c.what;
}

TEST(BSONTextTest, FullForms) {
    const char bin[] = {1, 2, 3};
    // The subtype prints in decimal and the data as two hex digits per byte, so 1, 2, 3 becomes
    // 010203.
    EXPECT_EQ("{ b: BinData(128, 010203) }",
              textOf([&](BSONObjBuilder& b) { b.appendBinData("b", 3, static_cast<BinDataType>(128), bin); }, true));
    // The first four bytes are a little-endian int32 of 3, the inner length this subtype carries
    // before its data. The full form leaves it out, so the 7 bytes passed in print as 090807 only.
    const char old[] = {3, 0, 0, 0, 9, 8, 7};
    EXPECT_EQ("{ b: BinData(2, 090807) }",
              textOf([&](BSONObjBuilder& b) { b.appendBinData("b", 7, ByteArrayDeprecated, old); }, true));
}

TEST(BSONTextTest, LongStringsAreCutUnlessFull) {
    // 159 and 160 sit on either side of the cut: 159 characters print whole, 160 print as the
    // first 150 and three dots.
    const std::string s159(159, 's');
    const std::string s160(160, 's');
    EXPECT_EQ("{ s: \"" + s159 + "\" }", textOf([&](BSONObjBuilder& b) { b.append("s", s159); }));
    EXPECT_EQ("{ s: \"" + std::string(150, 's') + "...\" }", textOf([&](BSONObjBuilder& b) { b.append("s", s160); }));
    EXPECT_EQ("{ s: \"" + s160 + "\" }", textOf([&](BSONObjBuilder& b) { b.append("s", s160); }, true));
    // Code has a lower threshold than strings: 79 characters print whole, 80 are cut to 70 and
    // three dots.
    const std::string code80(80, 'c');
    EXPECT_EQ("{ c: " + std::string(70, 'c') + "... }",
              textOf([&](BSONObjBuilder& b) { b.appendCode("c", code80); }));
    EXPECT_EQ("{ c: " + std::string(79, 'c') + " }",
              textOf([&](BSONObjBuilder& b) { b.appendCode("c", std::string(79, 'c')); }));
}

TEST(BSONTextTest, ArrayFormAndElementForms) {
    BSONObjBuilder b;
    b.append("x", 1);
    b.append("y", 2);
    const BSONObj o = b.obj();
    // The array form drops the field names, even though this document's are x and y rather than
    // indexes.
    EXPECT_EQ("[ 1, 2 ]", o.toString(true));
    EXPECT_EQ("[]", BSONObj().toString(true));
    EXPECT_EQ("x: 1", o.firstElement().toString());
    EXPECT_EQ("1", o.firstElement().toString(false));
    EXPECT_EQ("EOO", BSONElement().toString());
}

TEST(BSONTextTest, NestingLimit) {
    // deeplyNested(n) holds elements at the depths 0 to n - 1.
    const std::string deepest100 = deeplyNested(101);
    // The deepest element here is at depth 101, one past the limit of 100. The short form puts a
    // marker in its place, while the full form throws.
    const std::string deepest101 = deeplyNested(102);
    EXPECT_EQ(std::string::npos, BSONObj(deepest100.data()).toString(false, true).find("..."));
    EXPECT_NE(std::string::npos, BSONObj(deepest101.data()).toString().find("{ ... }"));
    EXPECT_EQ(16150, codeOf([&] { BSONObj(deepest101.data()).toString(false, true); }));
    EXPECT_EQ("Reached maximum recursion depth of 100",
              messageOf([&] { BSONObj(deepest101.data()).toString(false, true); }));
    // A document as deep as its size allows renders the first levels and
    // the marker, as the text of a log line does.
    const std::string deepest = deeplyNested(100000);
    const std::string text = BSONObj(deepest.data()).toString();
    EXPECT_EQ(0u, text.find("{ a: { a: "));
    EXPECT_NE(std::string::npos, text.find("{ ... }"));
    // Each level adds "{ a: " and " }", 7 characters, so about a hundred levels come to some 700,
    // however deep the document goes.
    EXPECT_LT(text.size(), 1000u);
    std::ostringstream logged;
    logged << BSONObj(deepest.data());
    EXPECT_EQ(text, logged.str());
    EXPECT_EQ(16150, codeOf([&] { BSONObj(deepest.data()).toString(false, true); }));
}

TEST(BSONTextTest, CodeWScopeChainsStayWithinTheLimit) {
    // Each scope holds the next code-with-scope value: without counting the
    // scopes as levels this would recurse once per link.
    BSONObj current;
    // 300 links are well past the limit of 100, so both the marker and the error must appear.
    for (int i = 0; i < 300; ++i) {
        BSONObjBuilder b;
        b.appendCodeWScope("c", "f", current);
        current = b.obj();
    }
    const std::string text = current.toString();
    EXPECT_NE(std::string::npos, text.find("{ ... }"));
    EXPECT_EQ(16150, codeOf([&] { current.toString(false, true); }));
}

TEST(BSONTextTest, CorruptDocumentsAreReportedNotReadPast) {
    const struct {
        const char* what;
        // The literals are split after \x0A because a hex escape would otherwise take in the
        // letters a and b that follow. The explicit length of 4 keeps the zero bytes, at which a
        // plain C string would end.
        std::string bytes;
        int code;
    } cases[] = {
        {"no end marker", le(std::int32_t{8}) + std::string("\x0A" "ab\0", 4), 10327},
        {"element past the end", rawDocument(rawElement(String, "s", le(50) + "ab")), 10330},
        {"end marker early", le(std::int32_t{8}) + std::string("\0\0\0\0", 4), 10331},
        {"bad string length", rawDocument(rawElement(String, "s", le(0) + "ab")), 16446},
        {"name without end", le(std::int32_t{8}) + std::string("\x0A" "abc", 4), 10333},
    };
    for (const auto& c : cases) {
        // Wrapping the bytes stays outside codeOf: the error is expected from rendering, not from
        // construction.
        const BSONObj o(c.bytes.data());
        EXPECT_EQ(c.code, codeOf([&] { o.toString(); })) << c.what;
        StringBuilder partial;
        partial << "prefix ";
        EXPECT_EQ(c.code, codeOf([&] { o.toString(partial); })) << c.what;
        // Text written before the error stays in the caller's builder, here the prefix and the
        // opening brace.
        EXPECT_EQ(0u, partial.str().find("prefix {")) << c.what;
    }
}

TEST(BSONTextTest, UnknownTypeShowsItsNumber) {
    // The type byte 0x13 is shown in decimal, as 19.
    const std::string e = rawElement('\x13', "a", "");
    EXPECT_EQ("a: ?type=19", BSONElement(e.data()).toString());
}

TEST(BSONTextTest, HexDumpLogsOneLinePerByte) {
    BSONObjBuilder b;
    b.appendNull("Az");
    const BSONObj o = b.obj();
    auto recorder = std::make_unique<logger::RecordingAppender>();
    // Taken before the move below, which leaves recorder empty.
    logger::RecordingAppender* events = recorder.get();
    const auto handle = logger::globalLogDomain()->attachAppender(std::move(recorder));
    o.logHexDump();
    // Detached before the assertions, since a failing ASSERT_EQ returns at once and would leave
    // the recorder attached to the global domain for later tests.
    const auto detached = logger::globalLogDomain()->detachAppender(handle);
    ASSERT_EQ(1u, events->events.size());
    // Each row is offset, hex value without a leading zero and, for the printable bytes here, the
    // character. The 9 bytes are the size word (9, 0, 0, 0), the type byte a, the name "Az" with
    // its zero byte, and the end marker.
    EXPECT_EQ("0\t9\n1\t0\n2\t0\n3\t0\n4\ta\n5\t41\tA\n6\t7a\tz\n7\t0\n8\t0\n", events->events[0].message);
}

}  // namespace
}  // namespace telvo
