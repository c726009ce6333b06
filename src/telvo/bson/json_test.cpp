/*
 * Checks the extended JSON reader from both sides: accepted texts must give a document with the
 * same bytes as one assembled by hand through BSONObjBuilder, and refused texts must fail with the
 * expected code, message and offset. Many checks go through parse(), which drives a JsonParser
 * directly and so exposes the Status and the position that fromjson turns into an assertion or a
 * length. Fixed tables pin single forms. Seeded generators then compare numbers with strtod and
 * strtoll, strings with their own pieces, and spaced texts with compact ones. The last tests cover
 * nesting depth, the behaviour of fromjson itself and the round trip through the JSON writer.
 */
#include "telvo/bson/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/jsobj.h"
#include "telvo/foundation/time_support.h"

namespace telvo {
namespace {

using namespace bson_test;
using Append = std::function<void(BSONObjBuilder&)>;

// Runs append on a fresh builder and returns the finished document. Expectations for whole
// documents and for embedded ones both come from here, so they do not depend on the reader being
// tested.
BSONObj buildObject(const Append& append) {
    BSONObjBuilder b;
    append(b);
    return b.obj();
}

// What one parse left behind. The document stays empty unless status is OK, so a test must check
// status before it looks at fields; offset is filled in either way.
struct Parsed {
    Status status = Status::OK();
    BSONObj document;
    int offset = 0;
};

// The parse that fromjson makes, with its Status instead of the assertion.
Parsed parse(const std::string& text) {
    Parsed parsed;
    // The parser keeps pointers into text, which therefore has to stay alive and unchanged until
    // the parse is over; the reference parameter ensures that even when a caller passes a
    // temporary. A NUL inside text ends the input early, because only the pointer is handed over,
    // not the length.
    JsonParser parser(text.c_str());
    BSONObjBuilder builder;
    // With subObject false the fields go straight into builder, so the name "UNUSED" does not
    // appear in the result.
    parsed.status = parser.object("UNUSED", builder, false);
    parsed.offset = parser.offset();
    // After a failure the builder may hold the fields read before the error, so the document is
    // taken from it on success alone.
    if (parsed.status.isOK())
        parsed.document = builder.obj();
    return parsed;
}

// The message a reason starts with, before ": offset:".
std::string messageIn(const Status& status) {
    const std::string reason = status.reason();
    // When the marker is absent find gives npos and substr returns the whole reason. For
    // "Expecting ':': offset:3 of:{ a 1 }" the first match comes after the closing quote, which
    // leaves "Expecting ':'".
    return reason.substr(0, reason.find(": offset:"));
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == on
// doubles does.
std::uint64_t bitsOf(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// The texts below spell these 24 digits out again, so a change here has to be made in them as
// well.
const OID kOid("0123456789abcdef01234567");

// Each row pairs a text with the calls that build its document. The comparison is on bytes, so a
// row pins the order of the fields and their BSON types too: append("a", 1) expects a 32-bit
// integer, and a 64-bit one of the same value would fail.
TEST(JsonReaderTest, AcceptsTheStrictAndTheShellForms) {
    // These three bytes are what the base64 text AAEC stands for: the bits 000000 000000 000100
    // 000010 are the letters A, A, E and C. The $binary row captures the array by reference, so it
    // must be declared before the table and outlive it.
    const char bytes[] = {0, 1, 2};
    const struct {
        const char* text;
        Append expected;
    } cases[] = {
        // Strict JSON.
        {"{}", [](BSONObjBuilder&) {}},
        {"{\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": false, \"e\": null}",
         [](BSONObjBuilder& b) {
             b.append("a", 1);
             b.append("b", "x");
             b.append("c", true);
             b.append("d", false);
             b.appendNull("e");
         }},
        {"{\"a\": {}, \"b\": [], \"c\": [1, [2], {\"d\": 3}]}",
         [](BSONObjBuilder& b) {
             b.append("a", BSONObj());
             // An array is stored as a document under another type byte, so an empty BSONObj
             // serves as the empty array.
             b.appendArray("b", BSONObj());
             BSONArrayBuilder c;
             c.append(1);
             BSONArrayBuilder inner;
             inner.append(2);
             c.appendArray(inner.arr());
             c.append(buildObject([](BSONObjBuilder& d) { d.append("d", 3); }));
             b.appendArray("c", c.arr());
         }},
        {"{\"a\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20ac\"}",
         [](BSONObjBuilder& b) { b.append("a", "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac"); }},
        // Quotes of the other kind and slashes inside a string are its text,
        // before, between and after escapes.
        {"{\"a\": \"it's a/b'/\", 'b': 'say \"x\"/y', \"c\": \"'\\n/'\\t\\\"\", 'd': \"/\", 'e': '\"'}",
         [](BSONObjBuilder& b) {
             b.append("a", "it's a/b'/");
             b.append("b", "say \"x\"/y");
             b.append("c", "'\n/'\t\"");
             b.append("d", "/");
             b.append("e", "\"");
         }},
        // Numbers: the type follows the text.
        {"{a: 5, b: -0, c: 2147483647, d: 2147483648, e: -2147483649, f: 9223372036854775808}",
         [](BSONObjBuilder& b) {
             b.append("a", 5);
             // Without a point or an exponent, -0 is an integer, and its sign is lost.
             b.append("b", 0);
             b.append("c", 2147483647);
             // The values step across the limits: 2147483647 is the last that fits in 32 bits,
             // 2147483648 becomes a 64-bit integer, and -2147483649 does so on the negative side.
             b.append("d", 2147483648LL);
             b.append("e", -2147483649LL);
             // This is 2^63, one more than a signed 64-bit integer can hold, so it falls back to a
             // double, which represents it exactly.
             b.append("f", 9223372036854775808.0);
         }},
        {"{a: 5., b: .5, c: 1e3, d: 1.0, e: +7, f: -1.5e-3, g: 0x10}",
         [](BSONObjBuilder& b) {
             // A point or an exponent makes the number a double even when its value is whole: 5.
             // and 1e3 are doubles, while +7 further down stays an integer.
             b.append("a", 5.0);
             b.append("b", 0.5);
             b.append("c", 1000.0);
             b.append("d", 1.0);
             b.append("e", 7);
             b.append("f", -1.5e-3);
             // An unquoted 0x10 reads as the double 16. Inside a quoted $numberLong the same
             // digits give an integer, as the $date row with '0x10' shows.
             b.append("g", 16.0);
         }},
        // The relaxed forms a shell user types.
        {"{a: 'it\"s', 'b c': 1, '': 2, _x$9: 3, $oid: 4}",
         [](BSONObjBuilder& b) {
             b.append("a", "it\"s");
             b.append("b c", 1);
             // An empty quoted name is valid, and so is a reserved word in any place but the
             // first: $oid here is an ordinary field because the object's first name was a plain
             // one.
             b.append("", 2);
             b.append("_x$9", 3);
             b.append("$oid", 4);
         }},
        {"{a: 1, $oid: 2}",
         [](BSONObjBuilder& b) {
             b.append("a", 1);
             b.append("$oid", 2);
         }},
        {"{a: undefined, b: '\\q\\8', c: 'x\\u0000y', d: '\xe9'}",
         [](BSONObjBuilder& b) {
             b.appendUndefined("a");
             // A backslash before a character with no escape meaning is dropped, which turns \q\8
             // into q8.
             b.append("b", "q8");
             // A string value is stored with its length and may hold a NUL. The length 3 is needed
             // here, since building the string from a plain char pointer would stop after the x.
             b.append("c", std::string("x\0y", 3));
             // A lone byte 0xe9 is not valid UTF-8, yet it is passed through as it stands.
             b.append("d", "\xe9");
         }},
        {"{a: 1, a: 2}",
         [](BSONObjBuilder& b) {
             // Duplicate names are neither merged nor refused; both fields are kept in the order
             // of the text.
             b.append("a", 1);
             b.append("a", 2);
         }},
        {" \t\n{ a : [ ] , b\v:\f{ } }\r", [](BSONObjBuilder& b) {
             b.appendArray("a", BSONObj());
             b.append("b", BSONObj());
         }},
        // Special objects.
        {"{a: {'$oid': '0123456789abcdefABCDEF01'}, b: 1}",
         [](BSONObjBuilder& b) {
             // Upper-case hex digits give the same bytes as lower-case ones.
             b.append("a", OID("0123456789abcdefabcdef01"));
             // A field after a special object shows that reading resumes just past that object's
             // closing brace.
             b.append("b", 1);
         }},
        {"{a: {'$binary': 'AAEC', '$type': '80'}}",
         [&](BSONObjBuilder& b) { b.appendBinData("a", 3, static_cast<BinDataType>(0x80), bytes); }},
        {"{a: {$binary: '', $type: '00'}}",
         [](BSONObjBuilder& b) { b.appendBinData("a", 0, BinDataGeneral, ""); }},
        {"{a: {'$date': -1}, b: {$date: 18446744073709551615}}",
         [](BSONObjBuilder& b) {
             // Milliseconds are held in an unsigned 64-bit value, so -1 wraps round to 2^64 - 1,
             // the same date as 18446744073709551615.
             b.appendDate("a", Date_t(~0ULL));
             b.appendDate("b", Date_t(~0ULL));
         }},
        {"{a: {'$date': \"1970-01-01T00:00:00Z\"}}", [](BSONObjBuilder& b) { b.appendDate("a", Date_t(0)); }},
        {"{a: {'$date': {'$numberLong': '0x10'}}, b: 2}",
         [](BSONObjBuilder& b) {
             // The quoted number takes its base from its prefix: 0x10 is 16 here, and the leading
             // zero of '010' in a later row makes it 8.
             b.appendDate("a", Date_t(16));
             b.append("b", 2);
         }},
        {"{a: {'$timestamp': {t: 4294967295, i: 0}}, b: {$timestamp: {\"t\": 5, \"i\": 2}}}",
         [](BSONObjBuilder& b) {
             b.appendTimestamp("a", 4294967295ULL << 32);
             // Seconds fill the upper 32 bits and the increment the lower 32, so t 5 and i 2 give
             // 5 * 4294967296 + 2 = 21474836482.
             b.appendTimestamp("b", (5ULL << 32) | 2);
         }},
        {"{a: {'$regex': 'a.b'}, b: {$regex: '^x\\\\d', $options: 'mig'}}",
         [](BSONObjBuilder& b) {
             // Leaving out $options is the same as giving no flags.
             b.appendRegex("a", "a.b", "");
             // Two layers of escaping are removed here: the C++ literal leaves two backslashes in
             // the JSON text, and the JSON string leaves one in the pattern.
             b.appendRegex("b", "^x\\d", "mig");
         }},
        {"{a: {$ref: 'c', $id: 5}, b: {$ref: 'c', $id: {$oid: '0123456789abcdef01234567'}, $db: 'd'}}",
         [](BSONObjBuilder& b) {
             // A reference becomes an embedded document with $ref, $id and, if given, $db in that
             // order. Its $id takes any value, here a number and then a special object that is
             // itself read into an ObjectId.
             b.append("a", buildObject([](BSONObjBuilder& r) {
                          r.append("$ref", "c");
                          r.append("$id", 5);
                      }));
             b.append("b", buildObject([](BSONObjBuilder& r) {
                          r.append("$ref", "c");
                          r.append("$id", kOid);
                          r.append("$db", "d");
                      }));
         }},
        {"{a: {$undefined: true}, b: {$numberLong: '-12'}, c: {$numberLong: '010'}}",
         [](BSONObjBuilder& b) {
             b.appendUndefined("a");
             b.append("b", -12LL);
             b.append("c", 8LL);
         }},
        // MinKey and MaxKey have no reserved name: these are plain documents.
        {"{a: {$minKey: 1}, b: {$maxKey: 1}}",
         [](BSONObjBuilder& b) {
             b.append("a", buildObject([](BSONObjBuilder& m) { m.append("$minKey", 1); }));
             b.append("b", buildObject([](BSONObjBuilder& m) { m.append("$maxKey", 1); }));
         }},
        // Shell constructors and regular-expression literals.
        {"{a: ObjectId('0123456789abcdef01234567'), b: ObjectId( \"0123456789abcdef01234567\" )}",
         [](BSONObjBuilder& b) {
             b.append("a", kOid);
             b.append("b", kOid);
         }},
        {"{a: new Date(5), b: newDate(6), c: Date( -1 ), d: Date(18446744073709551615)}",
         [](BSONObjBuilder& b) {
             b.appendDate("a", Date_t(5));
             // The word new and the constructor name are separate tokens matched without a check
             // for a word boundary, so newDate(6) reads like new Date(6).
             b.appendDate("b", Date_t(6));
             b.appendDate("c", Date_t(~0ULL));
             b.appendDate("d", Date_t(~0ULL));
         }},
        {"{a: Timestamp(1, 2), b: Timestamp( 4294967295 , 4294967295 )}",
         [](BSONObjBuilder& b) {
             b.appendTimestamp("a", (1ULL << 32) | 2);
             b.appendTimestamp("b", ~0ULL);
         }},
        {"{a: NumberLong(9223372036854775807), b: NumberLong(-5), c: NumberInt(-5), d: NumberInt(2147483647)}",
         [](BSONObjBuilder& b) {
             b.append("a", std::numeric_limits<long long>::max());
             b.append("b", -5LL);
             // The constructor decides the type: -5 from NumberLong is stored in 64 bits, and the
             // same value from NumberInt in 32.
             b.append("c", -5);
             b.append("d", 2147483647);
         }},
        {"{a: Dbref('c', 5), b: DBRef('c', ObjectId('0123456789abcdef01234567'), 'd')}",
         [](BSONObjBuilder& b) {
             // The constructor is accepted under both spellings, Dbref and DBRef, and gives the
             // same document form as the $ref object.
             b.append("a", buildObject([](BSONObjBuilder& r) {
                          r.append("$ref", "c");
                          r.append("$id", 5);
                      }));
             b.append("b", buildObject([](BSONObjBuilder& r) {
                          r.append("$ref", "c");
                          r.append("$id", kOid);
                          r.append("$db", "d");
                      }));
         }},
        {"{a: /x\\/y/gi, b: /\\d+/, c: /a\\\\b/ }",
         [](BSONObjBuilder& b) {
             b.appendRegex("a", "x/y", "gi");
             // A regular-expression literal drops unknown escapes just as a quoted string does, so
             // \d becomes a plain d. Keeping the backslash takes two of them in the text, as the
             // next pattern shows.
             b.appendRegex("b", "d+", "");
             b.appendRegex("c", "a\\b", "");
         }},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.text);
        // This must stop the test, since after a failed parse the document is empty and the
        // comparisons below would report a misleading difference.
        ASSERT_TRUE(parsed.status.isOK()) << c.text << ": " << parsed.status.reason();
        const BSONObj expected = buildObject(c.expected);
        EXPECT_TRUE(expected.binaryEqual(parsed.document))
            << c.text << "\n  got:      " << parsed.document.toString() << "\n  expected: " << expected.toString();
        // What fromjson returns is the same document.
        EXPECT_TRUE(expected.binaryEqual(fromjson(c.text))) << c.text;
    }
}

// Decimal texts of every digit count around the 64-bit and exact-double
// limits, read by fromjson and, the plain way, by strtoll and strtod: an
// integer that fits in 32 bits is a NumberInt, one that fits in 64 a
// NumberLong, and every other number the double strtod reads, to the bit.
TEST(JsonReaderTest, GeneratedNumbersReadAsStrtollAndStrtodReadThem) {
    // A fixed seed repeats the same texts on each run of a build, so a failing one can be
    // reproduced. An extra call of random() anywhere in the loop changes all the texts after it.
    std::mt19937 random(20261218);
    // A count of zero gives an empty string. Leading zeros can occur, so texts such as 007 are
    // tested too and have to read as decimal.
    const auto digits = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += static_cast<char>('0' + random() % 10);
        return out;
    };
    // The variable just has to be set: even the value 0 selects the long run.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 500000 : 20000;
    for (int round = 0; round < rounds; ++round) {
        std::string text = random() % 3 == 0 ? "-" : "";
        // Up to 21 digits, enough to pass the 19 digits of the largest 64-bit integer.
        text += digits(static_cast<int>(random() % 22));
        // Form 0 is a plain integer, 1 and 2 add a point with 0 to 25 digits, and 3 adds an
        // exponent as well. A point with nothing after it, as in 5., is therefore generated too.
        const int form = static_cast<int>(random() % 4);
        if (form >= 1)
            text += "." + digits(static_cast<int>(random() % 26));
        if (form == 3)
            text += (random() % 2 ? "e" : "e-") + digits(1 + static_cast<int>(random() % 3));
        const std::string digitsOnly = text[0] == '-' ? text.substr(1) : text;
        // Skips texts with no digit before the exponent, which are not numbers: the empty text, a
        // single minus sign, "." and ".e5", each with or without the sign.
        if (digitsOnly.empty() || (digitsOnly[0] == '.' && (digitsOnly.size() == 1 || digitsOnly[1] == 'e')))
            continue;
        // strtod sets errno on a range error but does not clear it on success, so an old ERANGE
        // would make the check below skip good texts.
        errno = 0;
        char* stop = nullptr;
        const double expected = std::strtod(text.c_str(), &stop);
        // Texts that overflow or underflow a double are left out here; the table of refusals
        // covers them with 1e400 and -1e-400.
        if (errno == ERANGE)
            continue;
        // Checks the generator rather than the reader: strtod must have used the whole text, or
        // its value says nothing about that text.
        ASSERT_EQ('\0', *stop) << text;
        // Up to nine blanks after the number, so that its digits meet the
        // end of the text at every distance.
        const Parsed parsed = parse("{a: " + text + std::string(random() % 10, ' ') + "}");
        ASSERT_TRUE(parsed.status.isOK()) << text << ": " << parsed.status.reason();
        const BSONElement e = parsed.document.getField("a");
        errno = 0;
        const long long integer = std::strtoll(text.c_str(), &stop, 10);
        // A point or an exponent stops strtoll early, leaving *stop on that character. A text of
        // digits alone that is too long, such as 12345678901234567890, is consumed to its end but
        // sets ERANGE. Both cases belong to the double branch.
        if (*stop == '\0' && errno != ERANGE) {
            const BSONType type = integer >= std::numeric_limits<int>::min() &&
                    integer <= std::numeric_limits<int>::max()
                ? NumberInt
                : NumberLong;
            ASSERT_EQ(type, e.type()) << text;
            ASSERT_EQ(integer, e.numberLong()) << text;
        } else {
            ASSERT_EQ(NumberDouble, e.type()) << text;
            // Comparing bits catches a result off by one unit in the last place. It also catches a
            // lost sign: "-0." has to give the double -0.0, although "-0" is the integer 0.
            ASSERT_EQ(bitsOf(expected), bitsOf(e.numberDouble())) << text;
        }
    }
}

// Quoted strings and names built from pieces of every kind the scan stops at
// or passes over, at every offset within and across its 16-byte blocks, read
// by fromjson and decoded here the plain way; a raw control character among
// them fails at its own offset.
TEST(JsonReaderTest, GeneratedStringsDecodeAsTheirPiecesSay) {
    // One fragment as it is written between the quotes, and the bytes it stands for.
    struct Piece {
        const char* text;
        const char* decoded;
    };
    // Pieces are joined in any order and put into either kind of quotes, so a new one must hold no
    // bare quote and must decode the same whatever follows it. A piece ending in an unfinished
    // escape would swallow the start of the next.
    static const Piece kPieces[] = {
        {"a", "a"},       {"Z9", "Z9"},       {" ", " "},           {"/", "/"},       {"\\/", "/"},
        {"\\\"", "\""},   {"\\\\", "\\"},     {"\\n", "\n"},        {"\\t", "\t"},    {"\\u00e9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},     {"\x7f", "\x7f"},     {"\\b", "\b"},    {"\\q", "q"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
    };
    std::mt19937 random(20261219);
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 5000;
    for (int round = 0; round < rounds; ++round) {
        const bool singleQuoted = random() % 2 == 0;
        const char quote = singleQuoted ? '\'' : '"';
        std::string text;
        std::string decoded;
        // The offsets in text where one piece ends and another may begin. It starts with 0, so it
        // is not empty even when no piece is added, and the modulo that picks a cut below does not
        // divide by zero.
        std::vector<std::size_t> boundaries{0};
        // Between 0 and 11 pieces; with none, the empty string and the empty name are tested.
        for (int pieces = static_cast<int>(random() % 12); pieces > 0; --pieces) {
            if (random() % 3 == 0) {
                // A plain run of any length, so that the stops fall at every
                // place in a block.
                const std::string run(1 + random() % 40, static_cast<char>('a' + random() % 26));
                text += run;
                decoded += run;
            } else {
                const Piece& piece = kPieces[random() % std::size(kPieces)];
                text += piece.text;
                decoded += piece.decoded;
            }
            boundaries.push_back(text.size());
            if (random() % 8 == 0) {
                // The other kind of quote is a plain character.
                text += singleQuoted ? '"' : '\'';
                decoded += singleQuoted ? '"' : '\'';
                // This quote is a piece of its own, so the place behind it is a valid cut as well.
                boundaries.push_back(text.size());
            }
        }
        const std::string quoted = quote + text + quote;
        // Up to 19 blanks shift the string by more than a whole 16-byte block, so its start can
        // fall at any place in one.
        const std::string padding(random() % 20, ' ');
        const Parsed asValue = parse("{" + padding + "a: " + quoted + "}");
        ASSERT_TRUE(asValue.status.isOK()) << quoted << ": " << asValue.status.reason();
        ASSERT_EQ(decoded, asValue.document.getField("a").str()) << quoted;
        // The same quoted text is now read as a field name, which must decode exactly as a value
        // does.
        const Parsed asName = parse("{" + padding + quoted + ": 1}");
        ASSERT_TRUE(asName.status.isOK()) << quoted << ": " << asName.status.reason();
        ASSERT_EQ(decoded, asName.document.firstElement().fieldName()) << quoted;

        // The same pieces as a regular expression, where only a slash ends
        // the run.
        if (text.find('/') == std::string::npos) {
            // Texts with the \/ piece are left out along with those holding a bare slash, since
            // the search finds the slash in both. Quotes of either kind are plain characters here,
            // and an empty text gives the empty expression //.
            const Parsed asRegex = parse("{a: /" + text + "/i}");
            ASSERT_TRUE(asRegex.status.isOK()) << text << ": " << asRegex.status.reason();
            ASSERT_EQ(decoded, asRegex.document.getField("a").regex()) << text;
        }

        // A raw control character between two pieces.
        const std::size_t cut = boundaries[random() % boundaries.size()];
        const std::string prefix = "{" + padding + "a: " + quote + text.substr(0, cut);
        // The character ranges from 0x01 to 0x1f. A NUL would end the text instead of being
        // refused, and 0x20 is an ordinary blank.
        const std::string bad = prefix + static_cast<char>(1 + random() % 0x1f) + text.substr(cut) + quote + "}";
        const Parsed refused = parse(bad);
        ASSERT_EQ("Invalid control character", messageIn(refused.status)) << bad;
        // The control character stands right after prefix, so the size of prefix is its offset.
        // The blank after the number keeps an expected 12 from matching a reported 120.
        ASSERT_EQ(0u, refused.status.reason().find("Invalid control character: offset:" +
                                                   std::to_string(prefix.size()) + " "))
            << refused.status.reason();
        // A double-quoted text ending there, inside the string, after one
        // more plain character (a u escape needs one after its digits).
        if (!singleQuoted) {
            // The input now stops after the x, with the string still open, so the failure is
            // expected at the closing NUL, one past the end of prefix.
            const Parsed unfinished = parse(prefix + "x");
            ASSERT_EQ(0u, unfinished.status.reason().find("Unexpected end of input: offset:" +
                                                          std::to_string(prefix.size() + 1) + " "))
                << prefix << ": " << unfinished.status.reason();
        }
    }
}

// A NaN is unequal to itself, so the values are compared by their bits. That also fixes which NaN
// is produced: a quiet one with its sign bit clear.
TEST(JsonReaderTest, SpecialDoublesHaveTheirBits) {
    const BSONObj o = fromjson("{a: NaN, b: Infinity, c: -Infinity}");
    EXPECT_EQ(NumberDouble, o.getField("a").type());
    EXPECT_EQ(0x7FF8000000000000ULL, bitsOf(o.getField("a").numberDouble()));
    EXPECT_EQ(0x7FF0000000000000ULL, bitsOf(o.getField("b").numberDouble()));
    EXPECT_EQ(0xFFF0000000000000ULL, bitsOf(o.getField("c").numberDouble()));
}

// Each row is one broken text with the failure it must give. The message tells where reading
// stopped, which is not always where the mistake seems to be: nullx reads as null and then fails
// for want of a comma or brace, 1e} reads as 1 and fails at the e, and {a: 1,} fails because a
// name must follow the comma.
TEST(JsonReaderTest, RefusesBadInputWithItsMessage) {
    const struct {
        // Two of the number rows probe the edges of the digit test: the byte 0x80, which is
        // negative where char is signed, and the slash, the character just before 0 in ASCII. Both
        // have to end the number rather than be taken as digits.
        const char* text;
        // Compared in full with the part of the reason before the offset. It is left empty in the
        // row that expects BadValue, where it is not looked at.
        const char* message;
        ErrorCode::Error code;
    } cases[] = {
        {"   ", "Expecting '{'", ErrorCode::FailedToParse},
        {"[1]", "Expecting '{'", ErrorCode::FailedToParse},
        {"{$oid:'x'}", "Reserved field name in base object: $oid", ErrorCode::FailedToParse},
        {"{'$date': 1}", "Reserved field name in base object: $date", ErrorCode::FailedToParse},
        {"{9a: 1}", "First character in field must be [A-Za-z$_]", ErrorCode::FailedToParse},
        {"{a.b: 1}", "Expecting ':'", ErrorCode::FailedToParse},
        {"{ a 1 }", "Expecting ':'", ErrorCode::FailedToParse},
        {"{a: 1", "Trailing number at end of input", ErrorCode::FailedToParse},
        {"{a: 1,}", "First character in field must be [A-Za-z$_]", ErrorCode::FailedToParse},
        {"{a: 1,", "Field name expected", ErrorCode::FailedToParse},
        {"{a", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: [1,]}", "Bad characters in value", ErrorCode::FailedToParse},
        {"{a: [1 2]}", "Expecting ']' or ','", ErrorCode::FailedToParse},
        {"{a: nul}", "Bad characters in value", ErrorCode::FailedToParse},
        {"{a: nullx}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: 1e400}", "Value cannot fit in double", ErrorCode::FailedToParse},
        {"{a: -1e-400}", "Value cannot fit in double", ErrorCode::FailedToParse},
        {"{a: 1e}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: 'x}", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: 'x\\", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: \"x}", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: \"x\\", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: \"0123456789abcdef", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: 1234567\x80}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: 12345678/ }", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: 'a\tb'}", "Invalid control character", ErrorCode::FailedToParse},
        {"{a: '\\101'}", "Octal escape not supported", ErrorCode::FailedToParse},
        {"{a: '\\x41'}", "Hex escape not supported", ErrorCode::FailedToParse},
        {"{a: '\\u12g4'}", "Expecting 4 hex digits", ErrorCode::FailedToParse},
        {"{a: '\\u1234", "Expecting 4 hex digits", ErrorCode::FailedToParse},
        // Field names and regular expressions are stored NUL-terminated.
        {"{'a\\u0000b': 1}", "Field name cannot hold a NUL character", ErrorCode::FailedToParse},
        {"{a: 1, 'b\\u0000': 1}", "Field name cannot hold a NUL character", ErrorCode::FailedToParse},
        {"{a: /x\\u0000y/}", "Regular expression cannot hold a NUL character", ErrorCode::FailedToParse},
        {"{a: {$regex: 'x\\u0000'}}", "Regular expression cannot hold a NUL character",
         ErrorCode::FailedToParse},
        // Special objects.
        {"{a: {'$oid': '0123456789abcdef0123456'}}", "Expecting 24 hex digits: 0123456789abcdef0123456",
         ErrorCode::FailedToParse},
        {"{a: {'$oid': '0123456789abcdefg1234567'}}", "Expecting hex digits: 0123456789abcdefg1234567",
         ErrorCode::FailedToParse},
        {"{a: {'$oid': '0123456789abcdef01234567', b: 1}}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: {'$oid' '0123456789abcdef01234567'}}", "Expected ':'", ErrorCode::FailedToParse},
        {"{a: {'$binary': 'AAE', '$type': '00'}}", "Invalid length base64 encoded string",
         ErrorCode::FailedToParse},
        {"{a: {'$binary': 'AA*C', '$type': '00'}}", "Invalid character in base64 encoded string",
         ErrorCode::FailedToParse},
        {"{a: {'$binary': 'AAEC' '$type': '00'}}", "Expected ','", ErrorCode::FailedToParse},
        {"{a: {'$binary': 'AAEC', type: '00'}}", "Expected second field name: \"$type\", in \"$binary\" object",
         ErrorCode::FailedToParse},
        {"{a: {'$binary': 'AAEC', '$type': '0'}}",
         "Argument of $type in $bindata object must be a hex string representation of a single byte",
         ErrorCode::FailedToParse},
        {"{a: {'$date': 18446744073709551616}}", "Date milliseconds overflow", ErrorCode::FailedToParse},
        {"{a: {'$date': 'x'}}", "Date expecting integer milliseconds", ErrorCode::FailedToParse},
        {"{a: {'$date': {n: '1'}}}", "Expected field name: $numberLong for $date value object",
         ErrorCode::FailedToParse},
        {"{a: {'$date': {$numberLong: '1'}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: {'$date': {$numberLong: '1' x}}", "Expecting '}'", ErrorCode::FailedToParse},
        {"{a: {'$date': {$numberLong: '1x'}}}", "Bad digit", ErrorCode::FailedToParse},
        {"{a: {'$date': \"1970-13-01T00:00:00Z\"}}", "", ErrorCode::BadValue},
        {"{a: {'$timestamp': {t: 4294967296, i: 0}}}", "Timestamp seconds overflow", ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: -1, i: 0}}}", "Negative seconds in \"$timestamp\"", ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: 1, i: 4294967296}}}", "Timestamp increment overflow", ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: x, i: 0}}}", "Expecting unsigned integer seconds in \"$timestamp\"",
         ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: 1, i: x}}}", "Expecting unsigned integer increment in \"$timestamp\"",
         ErrorCode::FailedToParse},
        {"{a: {'$timestamp': 1}}", "Expecting '{' to start \"$timestamp\" object", ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {s: 1, i: 0}}}", "Expected field name \"t\" in \"$timestamp\" sub object",
         ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: 1, j: 0}}}", "Expected field name \"i\" in \"$timestamp\" sub object",
         ErrorCode::FailedToParse},
        {"{a: {'$timestamp': {t: 1, i: 0, x: 1}}}", "Expecting '}'", ErrorCode::FailedToParse},
        {"{a: {'$regex': 'x', '$options': 'q'}}", "Bad regex option: q", ErrorCode::FailedToParse},
        {"{a: {'$regex': 'x', options: 'i'}}", "Expected field name: \"$options\" in \"$regex\" object",
         ErrorCode::FailedToParse},
        {"{a: /x/q}", "Expecting '}' or ','", ErrorCode::FailedToParse},
        {"{a: /x}", "Unexpected end of input", ErrorCode::FailedToParse},
        {"{a: {'$ref': 'c'}}", "DBRef: Expecting ','", ErrorCode::FailedToParse},
        {"{a: {'$ref' 'c'}}", "DBRef: Expecting ':'", ErrorCode::FailedToParse},
        {"{a: {'$ref': 'c', id: 1}}", "DBRef: Expected field name: \"$id\" in \"$ref\" object",
         ErrorCode::FailedToParse},
        {"{a: {'$ref': 'c', $id: 1, db: 'd'}}", "DBRef: Expected field name: \"$db\" in \"$ref\" object",
         ErrorCode::FailedToParse},
        {"{a: {'$undefined': false}}", "Reserved field \"$undefined\" requires value of true",
         ErrorCode::FailedToParse},
        {"{a: {'$numberLong': '12x'}}", "Bad digit", ErrorCode::FailedToParse},
        {"{a: {'$numberLong': 12}}", "Expecting quoted string", ErrorCode::FailedToParse},
        // Constructors.
        {"{a: new Date(x)}", "Date expecting integer milliseconds", ErrorCode::FailedToParse},
        {"{a: Date('1')}", "Date expecting integer milliseconds", ErrorCode::FailedToParse},
        {"{a: Date()}", "Date expecting integer milliseconds", ErrorCode::FailedToParse},
        {"{a: Date 5}", "Expecting '('", ErrorCode::FailedToParse},
        {"{a: Date(5}", "Expecting ')'", ErrorCode::FailedToParse},
        {"{a: new Foo(5)}", "\"new\" keyword not followed by Date constructor", ErrorCode::FailedToParse},
        {"{a: Timestamp(1, -2)}", "Negative increment in \"$timestamp\"", ErrorCode::FailedToParse},
        {"{a: Timestamp(1 2)}", "Expecting ','", ErrorCode::FailedToParse},
        {"{a: ObjectId(5)}", "Expecting quoted string", ErrorCode::FailedToParse},
        {"{a: ObjectId('0123')}", "Expecting 24 hex digits: 0123", ErrorCode::FailedToParse},
        {"{a: NumberLong(9223372036854775808)}", "NumberLong out of range", ErrorCode::FailedToParse},
        {"{a: NumberLong('5')}", "Expecting number in NumberLong", ErrorCode::FailedToParse},
        {"{a: NumberInt(2147483648)}", "NumberInt out of range", ErrorCode::FailedToParse},
        {"{a: NumberInt(x)}", "Expecting unsigned number in NumberInt", ErrorCode::FailedToParse},
        {"{a: Dbref('c' 5)}", "Expecting ','", ErrorCode::FailedToParse},
        {"{a: DBRef('c', 5, 'd' }", "Expecting ')'", ErrorCode::FailedToParse},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(c.code, parsed.status.code()) << c.text << ": " << parsed.status.reason();
        // The date with month 13 fails with BadValue and a reason of another origin, so for it the
        // code alone is checked.
        if (c.code == ErrorCode::FailedToParse) {
            EXPECT_EQ(c.message, messageIn(parsed.status)) << c.text;
        }
    }
}

TEST(JsonReaderTest, ReasonNamesTheOffsetAndQuotesTheTextAroundIt) {
    // The offset is where the name ended, at the blank before the 1: whitespace skipped in search
    // of a token does not count when the token is missing.
    EXPECT_EQ("Expecting ':': offset:3 of:{ a 1 }", parse("{ a 1 }").status.reason());

    // A long text is quoted only near the failing offset: a secret elsewhere
    // in it never reaches the message.
    const std::string secret = "pwd: 'hunter2-very-secret-password', ";
    // The 200-character fillers on both sides are far longer than the quoted stretch, so the
    // secret is well out of its reach and both ends of the quotation are cut.
    const std::string text = "{" + secret + "filler: '" + std::string(200, 'f') + "', bad 1, more: '" +
        std::string(200, 'm') + "'}";
    const Parsed parsed = parse(text);
    const std::string reason = parsed.status.reason();
    // The failure lies just behind the name bad, which starts at offset 250, so the expected
    // offset is 253.
    const std::size_t at = text.find("bad") + 3;
    // The quotation takes 20 characters on each side of the offset and puts dots at an end where
    // text was left out.
    EXPECT_EQ("Expecting ':': offset:" + std::to_string(at) + " of:..." + text.substr(at - 20, 40) + "...",
              reason);
    EXPECT_EQ(std::string::npos, reason.find("hunter2"));
    // The reason is 75 characters long, of which 46 are the quotation and its dots. The bound
    // would break if the reason grew with the length of the text.
    EXPECT_LT(reason.size(), 100u);
}

// Every kind of whitespace before a name, a quote, a value and each mark
// reads as the compact text does; a quoted string refused after whitespace
// is refused where the whitespace begins.
TEST(JsonReaderTest, WhitespaceAroundQuotesAndNumbersReadsAsTheCompactText) {
    const BSONObj compact = parse("{\"a\":'x',b:-12,\"c\":[1.5,\"y\\tz\",7],'d':{\"e\":\"\"}}").document;
    for (const char* space : {" ", "\t", "\n", "\r\n", " \v\f "}) {
        const std::string w = space;
        // The whitespace goes between tokens and not within one, so -12 and the quoted strings
        // stay whole and the document has to match the compact one byte for byte.
        const std::string text = "{" + w + "\"a\"" + w + ":" + w + "'x'" + w + "," + w + "b" + w + ":" + w + "-12" +
            w + "," + w + "\"c\"" + w + ":" + w + "[" + w + "1.5" + w + "," + w + "\"y\\tz\"" + w + "," + w + "7" +
            w + "]" + w + "," + w + "'d'" + w + ":" + w + "{" + w + "\"e\"" + w + ":" + w + "\"\"" + w + "}" + w + "}";
        const Parsed parsed = parse(text);
        ASSERT_TRUE(parsed.status.isOK()) << text << ": " << parsed.status.reason();
        EXPECT_TRUE(parsed.document.binaryEqual(compact)) << text;

        const std::string refused = "{a: {$oid:" + w + "5}}";
        // The search starts at 5 to pass over the colon after a. It finds the one after $oid at
        // offset 9, so the failure must be reported at 10, the first whitespace character, and not
        // at the 5 that follows it.
        EXPECT_EQ(0u, parse(refused).status.reason().find("Expecting quoted string: offset:" +
                                                          std::to_string(refused.find(':', 5) + 1) + " "))
            << parse(refused).status.reason();
    }
}

// The tokens of a generated document: names bare and quoted, numbers of
// either sign and form, strings with escapes, the literals, constructors and
// nested objects and arrays, any of which whitespace may separate.
void appendGeneratedObject(std::mt19937& random, int depth, std::vector<std::string>* tokens) {
    // Each entry is a single token, sign and quotes included. In a generated text its neighbours
    // are punctuation marks, so joining tokens without whitespace cannot merge two of them.
    static const char* const kScalars[] = {
        "0",          "-7",      "123456",   "2147483648",  "-98765432109", "1.5",      "-0.25",
        "31876.0635", "1e3",     "2.5E-2",   "\"plain\"",   "\"a\\tb\\\"c\"", "'single'", "\"\\u00e9x\"",
        "\"\"",       "true",    "false",    "null",        "undefined",    "NaN",      "-Infinity",
    };
    const auto value = [&] {
        // There are twelve kinds: 0 is a nested object, 1 an array, 2 and 3 are constructors, and
        // the rest are scalars. At depth 3 the kinds 0 and 1 fall through to a scalar as well,
        // which is what ends the recursion.
        const unsigned kind = random() % 12;
        if (depth < 3 && kind == 0) {
            appendGeneratedObject(random, depth + 1, tokens);
        } else if (depth < 3 && kind == 1) {
            tokens->push_back("[");
            const int count = static_cast<int>(random() % 4);
            for (int i = 0; i < count; ++i) {
                if (i > 0)
                    tokens->push_back(",");
                // Array elements are scalars alone, so depth grows through nested objects and not
                // through arrays.
                tokens->push_back(kScalars[random() % std::size(kScalars)]);
            }
            tokens->push_back("]");
        } else if (kind == 2) {
            // The constructor is split into four tokens so that whitespace can also appear around
            // its parentheses.
            for (const char* token : {"ObjectId", "(", "\"0123456789abcdef01234567\"", ")"})
                tokens->push_back(token);
        } else if (kind == 3) {
            for (const char* token : {"NumberLong", "(", "-42", ")"})
                tokens->push_back(token);
        } else {
            tokens->push_back(kScalars[random() % std::size(kScalars)]);
        }
    };
    tokens->push_back("{");
    const int fields = static_cast<int>(random() % 5);
    for (int i = 0; i < fields; ++i) {
        if (i > 0)
            tokens->push_back(",");
        // Numbering keeps the names distinct within one object; an object nested in it starts
        // again at f0.
        const std::string name = "f" + std::to_string(i);
        tokens->push_back(random() % 2 ? name : "\"" + name + "\"");
        tokens->push_back(":");
        value();
    }
    tokens->push_back("}");
}

// Generated texts read as their compact form does, whatever whitespace
// separates their tokens; and every prefix of one, in a block of its own
// size, is refused at an offset within it.
TEST(JsonReaderTest, GeneratedTextsReadAsTheirCompactFormAndEveryPrefixIsRefusedWithinIt) {
    // The empty string is listed twice, so about two gaps in seven have no whitespace at all.
    static const char* const kWhitespace[] = {"", "", " ", "\t", "\n", " \r\n", "\v\f"};
    std::mt19937 random(20261220);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> tokens;
        appendGeneratedObject(random, 0, &tokens);
        std::string compact;
        std::string spaced;
        for (const std::string& token : tokens) {
            compact += token;
            // Whitespace goes before each token, the opening brace included, and none follows the
            // last brace. The offset after a full parse must therefore equal the size of the text.
            spaced += kWhitespace[random() % std::size(kWhitespace)] + token;
        }
        // The compact form is itself read by the parser, so this comparison shows that whitespace
        // makes no difference, not that the values are right; the other tests cover those.
        const Parsed expected = parse(compact);
        ASSERT_TRUE(expected.status.isOK()) << compact << ": " << expected.status.reason();
        const Parsed read = parse(spaced);
        ASSERT_TRUE(read.status.isOK()) << spaced << ": " << read.status.reason();
        EXPECT_TRUE(read.document.binaryEqual(expected.document)) << spaced;
        EXPECT_EQ(static_cast<int>(spaced.size()), read.offset) << spaced;

        // From the empty text up to the whole text less its last character. That character is the
        // closing brace of the top-level object, so no prefix is complete.
        for (std::size_t cut = 0; cut < spaced.size(); ++cut) {
            // The block ends right behind the NUL, so a memory checker can catch a read past the
            // end. The buffer of a std::string may have spare room that would hide one, which is
            // why parse() is not used here.
            const std::unique_ptr<char[]> bytes(new char[cut + 1]);
            std::memcpy(bytes.get(), spaced.data(), cut);
            bytes[cut] = '\0';
            JsonParser parser(bytes.get());
            BSONObjBuilder builder;
            const Status status = parser.object("UNUSED", builder, false);
            const std::string prefix = spaced.substr(0, cut);
            ASSERT_EQ(ErrorCode::FailedToParse, status.code()) << prefix;
            const std::string reason = status.reason();
            const std::size_t at = reason.find(": offset:");
            ASSERT_NE(std::string::npos, at) << reason;
            // The marker is 9 characters long, so the digits start at at + 9, and stoul stops at
            // the blank after them. An offset equal to cut is allowed, since it names the closing
            // NUL.
            EXPECT_LE(std::stoul(reason.substr(at + 9)), cut) << prefix << ": " << reason;
            EXPECT_LE(parser.offset(), static_cast<int>(cut)) << prefix;
        }
    }
}

TEST(JsonReaderTest, RefusesNestingPastTheLimitWithoutExhaustingTheStack) {
    // Builds a text of exactly depth levels, counting the top-level object, which is why both
    // loops start at 1. A depth of 3 with square brackets gives {a:[[1]]}.
    const auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        text.reserve(static_cast<std::size_t>(depth) * (open.size() + close.size()) + 8);
        text += "{a:";
        for (int i = 1; i < depth; ++i)
            text += open;
        text += "1";
        for (int i = 1; i < depth; ++i)
            text += close;
        text += "}";
        return text;
    };
    const int limit = JsonParser::kMaxNestingDepth;
    const std::string tooDeep =
        "Objects and arrays nest deeper than " + std::to_string(limit) + " levels";
    // Objects and arrays are tried in turn, since both have to count against the same limit. The
    // limit itself is still accepted, and one level more is refused.
    for (const auto& [open, close] : {std::pair<std::string, std::string>{"{a:", "}"}, {"[", "]"}}) {
        const Parsed atLimit = parse(nested(limit, open, close));
        EXPECT_TRUE(atLimit.status.isOK()) << open << ": " << atLimit.status.reason();
        EXPECT_EQ(tooDeep, messageIn(parse(nested(limit + 1, open, close)).status)) << open;
        // A million levels fail the same way, at the first level too many.
        const Parsed million = parse(nested(1000000, open, close));
        EXPECT_EQ(ErrorCode::FailedToParse, million.status.code()) << open;
        EXPECT_EQ(tooDeep, messageIn(million.status)) << open;
    }
    // Nesting through a reference's id counts too.
    std::string refs = "{a:";
    // Nothing is closed here, so the text is also incomplete. The depth message shows that the
    // limit stopped the reader long before it came to the end of the input.
    for (int i = 0; i < 1000000; ++i)
        refs += "{$ref:'c',$id:";
    EXPECT_EQ(tooDeep, messageIn(parse(refs).status));
}

TEST(JsonReaderTest, FromjsonReadsOnlyTheTopLevelObject) {
    // Starts at a value that no parse can report, so that a length left unwritten would show.
    int len = -1;
    const BSONObj o = fromjson("{a:1} garbage", &len);
    EXPECT_EQ(5, len);
    EXPECT_TRUE(buildObject([](BSONObjBuilder& b) { b.append("a", 1); }).binaryEqual(o));

    len = -1;
    // fromjson accepts the empty text, although the parser itself refuses it, as the empty prefix
    // in the test of generated texts shows.
    EXPECT_TRUE(fromjson("", &len).isEmpty());
    EXPECT_EQ(0, len);
    EXPECT_TRUE(fromjson(std::string("{}")).isEmpty());
    // The text ends at its first NUL.
    EXPECT_EQ("Trailing number at end of input",
              messageIn(parse(std::string("{a: 1\0}", 8)).status));
}

TEST(JsonReaderTest, FromjsonRaisesItsAssertions) {
    EXPECT_EQ(16619, codeOf([] { fromjson("{ a 1 }"); }));
    // The assertion carries the number and the name of the status code in front of the complete
    // reason, offset and quotation included.
    EXPECT_EQ("code 9: FailedToParse: Expecting ':': offset:3 of:{ a 1 }",
              messageOf([] { fromjson("{ a 1 }"); }));
    // The first 18 characters are exactly "code 2: BadValue: ". What follows comes from the
    // reading of the date and is not pinned here.
    EXPECT_EQ("code 2: BadValue: ", messageOf([] { fromjson("{a: {$date: \"x\"}}"); }).substr(0, 18));
    // A document past the size limit fails inside the builder.
    const std::string huge = "{a: '" + std::string(17 * 1024 * 1024, 'x') + "'}";
    // The builder throws instead of returning a Status, so this arrives under the code for
    // exceptions raised inside the reader and not as 16619.
    EXPECT_EQ(17031, codeOf([&] { fromjson(huge); }));
    EXPECT_EQ(0u, messageOf([&] { fromjson(huge); }).find("caught exception from within JSON parser: "));
}

TEST(JsonReaderTest, TheNullKeyDocumentIsReadFromItsText) {
    // The expected document has a single null under the empty field name.
    EXPECT_TRUE(buildObject([](BSONObjBuilder& b) { b.appendNull(""); }).binaryEqual(nullKeyDocument()));
}

// Every value the writer prints in one of its formats reads back as the same
// element. DBRef values come back in their document form, and MinKey and
// MaxKey as the plain documents {$minKey: 1} and {$maxKey: 1}: the reader
// has no reserved name for either.
TEST(JsonReaderTest, SpecialValuesRoundTripThroughTheWriter) {
    // Five bytes are not a multiple of three, so their base64 form needs padding. The cast is
    // required because 0xff does not fit a signed char and would be a narrowing error within the
    // braces.
    const char bytes[] = {0, 1, 2, 3, static_cast<char>(0xff)};
    const Append values[] = {
        [](BSONObjBuilder& b) { b.append("v", kOid); },
        [&](BSONObjBuilder& b) { b.appendBinData("v", 5, BinDataGeneral, bytes); },
        [&](BSONObjBuilder& b) { b.appendBinData("v", 5, static_cast<BinDataType>(0x80), bytes); },
        [](BSONObjBuilder& b) { b.appendDate("v", Date_t(0)); },
        [](BSONObjBuilder& b) { b.appendDate("v", Date_t(1234567890123ULL)); },
        [](BSONObjBuilder& b) { b.appendDate("v", Date_t(~0ULL)); },
        [](BSONObjBuilder& b) { b.appendTimestamp("v", (1234ULL << 32) | 5); },
        [](BSONObjBuilder& b) { b.appendTimestamp("v", ~0ULL); },
        [](BSONObjBuilder& b) { b.appendRegex("v", "^a/b\\d\t\"x'", "gim"); },
        [](BSONObjBuilder& b) { b.appendRegex("v", "", ""); },
        [](BSONObjBuilder& b) { b.appendUndefined("v"); },
        [](BSONObjBuilder& b) { b.append("v", 5LL); },
        [](BSONObjBuilder& b) { b.append("v", std::numeric_limits<long long>::min()); },
        [](BSONObjBuilder& b) { b.append("v", -7); },
        [](BSONObjBuilder& b) { b.append("v", 0.1); },
        [](BSONObjBuilder& b) { b.append("v", std::numeric_limits<double>::infinity()); },
        [](BSONObjBuilder& b) { b.append("v", std::string("a\0\x01\"\\/\xc3\xa9", 8)); },
        [](BSONObjBuilder& b) { b.appendNull("v"); },
        [](BSONObjBuilder& b) { b.append("v", true); },
        [](BSONObjBuilder& b) {
            b.append("v", buildObject([](BSONObjBuilder& d) {
                         d.append("x", kOid);
                         // The array is built as a document whose field names are the indexes,
                         // here just "0". Together with the ObjectId beside it, it checks that
                         // special values survive inside embedded documents and arrays too.
                         d.appendArray("y", buildObject([](BSONObjBuilder& a) { a.append("0", 3LL); }));
                     }));
        },
    };
    for (const JsonFormat format : {Extended, ShellConstructors, ShellMixed}) {
        for (const Append& append : values) {
            const BSONObj original = buildObject(append);
            const std::string json = original.jsonString(format);
            const Parsed parsed = parse(json);
            ASSERT_TRUE(parsed.status.isOK()) << json << ": " << parsed.status.reason();
            // Byte equality demands that the type survives as well: a 64-bit 5 that came back as a
            // 32-bit 5 would fail.
            EXPECT_TRUE(original.binaryEqual(parsed.document))
                << "format " << format << ": " << json << " read back as " << parsed.document.toString();
        }
    }

    const BSONObj dbRef = buildObject([](BSONObjBuilder& b) { b.appendDBRef("v", "db.c", kOid); });
    const BSONObj dbRefDocument = buildObject([](BSONObjBuilder& b) {
        b.append("v", buildObject([](BSONObjBuilder& r) {
                     r.append("$ref", "db.c");
                     // The id comes back as a string of hex digits and not as an ObjectId, so the
                     // round trip of a DBRef loses the type of its id as well as its own.
                     r.append("$id", kOid.toString());
                 }));
    });
    const BSONObj minKey = buildObject([](BSONObjBuilder& b) { b.appendMinKey("v"); });
    const BSONObj maxKey = buildObject([](BSONObjBuilder& b) { b.appendMaxKey("v"); });
    for (const JsonFormat format : {Extended, ShellConstructors, ShellMixed}) {
        EXPECT_TRUE(dbRefDocument.binaryEqual(fromjson(dbRef.jsonString(format)))) << format;
        // The type alone is checked: the value is now an embedded document instead of a MinKey or
        // a MaxKey.
        EXPECT_EQ(Object, fromjson(minKey.jsonString(format)).getField("v").type());
        EXPECT_EQ(Object, fromjson(maxKey.jsonString(format)).getField("v").type());
    }
}

}  // namespace
}  // namespace telvo
