/*
 * Checks the text tools against tables of input and expected output, many of them byte sequences
 * at the edge of a rule. The tests share no state, so they can run in any order. Where two
 * functions undo each other, as the two UTF conversions or splitting and joining do, one test runs
 * both and expects its input back. Comparison results are reduced to their sign, because only the
 * sign is promised.
 */
#include "telvo/foundation/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(WindowsCommandLineTest, BlocksHoldPointersThenTexts) {
    const char* argv[] = {"abc"};
    const char* envp[] = {"A=1", "B=", nullptr};
    WindowsCommandLine commandLine(1, argv, envp);

    char** args = commandLine.argv();
    // The texts start right behind the pointers in the same block; argv gets no terminating null,
    // so that is one pointer in.
    EXPECT_EQ(reinterpret_cast<char*>(args + 1), args[0]);
    EXPECT_EQ(0, std::memcmp(args[0], "abc", 4));
    EXPECT_NE(argv[0], args[0]);

    char** env = commandLine.envp();
    EXPECT_STREQ("A=1", env[0]);
    EXPECT_STREQ("B=", env[1]);
    EXPECT_EQ(nullptr, env[2]);
    // Here three pointers come first: two entries and the terminating null.
    EXPECT_EQ(reinterpret_cast<char*>(env + 3), env[0]);

    WindowsCommandLine noEnvironment(0, argv, nullptr);
    EXPECT_EQ(nullptr, noEnvironment.envp()[0]);
}

TEST(Utf16Test, RoundTrips) {
    const std::string texts[] = {
        "", "abc", "\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 smile", std::string("a\0b", 3)};
    for (const std::string& text : texts) {
        // c_str() passes on only the bytes before the first NUL, so "a\0b" comes back as "a"; the
        // expected text is cut the same way.
        const std::u16string wide = toWideString(text.c_str());
        EXPECT_EQ(text.substr(0, std::strlen(text.c_str())), toUtf8String(wide));
    }
    EXPECT_EQ(u"\u00e9", toWideString("\xC3\xA9"));
    // A code point above U+FFFF takes four UTF-8 bytes and becomes a surrogate pair in UTF-16.
    EXPECT_EQ(std::u16string({0xD83D, 0xDE00}), toWideString("\xF0\x9F\x98\x80"));
    EXPECT_EQ("\xC3\xA9", toUtf8String(u"\u00e9"));
}

TEST(Utf16Test, InvalidInputBecomesReplacementCharacters) {
    struct Case {
        const char* utf8;
        std::u16string wide;
    };
    // The number of replacements matters. C0 80 gives two and the encoded surrogate ED A0 80 gives
    // three, one for each byte, while E2 82, a good start cut off by the end, gives one. The 'a'
    // after C3 is kept, not swallowed with the broken sequence.
    const Case cases[] = {
        {"\xA9", u"\uFFFD"},
        {"\xC3" "a", u"\uFFFDa"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF5\x80", u"\uFFFD\uFFFD"},
        {"\xE2\x82", u"\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.wide, toWideString(c.utf8)) << c.utf8;

    EXPECT_EQ("\xEF\xBF\xBD" "a", toUtf8String(std::u16string({0xD800, u'a'})));
    EXPECT_EQ("\xEF\xBF\xBD", toUtf8String(std::u16string({0xDC00})));
}

TEST(Utf8ValidityTest, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    // This test is laxer than the conversion: ED A0 80 is valid here, although toWideString
    // replaces it. Two-byte overlong forms (leads C0 and C1) and the leads F5 and FF fail.
    const Case cases[] = {
        {"", true},          {"abc", true},          {"\xC3\xA9", true},
        {"\xE0\x80\x80", true}, {"\xED\xA0\x80", true}, {"\xF4\x8F\xBF\xBF", true},
        {"\xA9", false},     {"\xC3" "a", false},    {"\xC0\x80", false},
        {"\xC1\xBF", false}, {"\xF5\x80\x80\x80", false}, {"\xC3", false},
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, isValidUTF8(c.text)) << c.text;
        EXPECT_EQ(c.valid, isValidUTF8(std::string(c.text)));
    }
    EXPECT_EQ(0, countLeadingOnes(0x7F));
    EXPECT_EQ(1, countLeadingOnes(0xBF));
    EXPECT_EQ(4, countLeadingOnes(0xF7));
    EXPECT_EQ(7, countLeadingOnes(0xFE));
    EXPECT_EQ(8, countLeadingOnes(0xFF));
}

TEST(CommandLineQuotingTest, Table) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // Backslashes are doubled only before a quote. In a\"b the backslash becomes two and the quote
    // gets one of its own, three in all; a trailing backslash in a quoted argument is doubled
    // because the closing quote follows it. The empty argument needs quotes, or it would vanish
    // from the line.
    const Case cases[] = {
        {"", "\"\""},
        {"ab", "ab"},
        {"a\\b", "a\\b"},
        {"a b", "\"a b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a b\\", "\"a b\\\\\""},
        {"tab\there", "\"tab\there\""},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        quoteForCommandLine(c.arg, os);
        EXPECT_EQ(c.quoted, os.str()) << c.arg;
    }
    EXPECT_EQ("", buildCommandLine({}));
    EXPECT_EQ("prog \"a b\" \"\"", buildCommandLine({"prog", "a b", ""}));
}

TEST(SplitJoinTest, Splitter) {
    // The second comma directly follows a split point and is skipped, so no empty piece appears,
    // unlike with splitString.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), StringSplitter::split("a,,b", ","));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), StringSplitter::split("a::b", "::"));
    EXPECT_TRUE(StringSplitter::split("", ",").empty());
    StringSplitter splitter("x y", " ");
    EXPECT_EQ("x", splitter.next());
    EXPECT_EQ("y", splitter.next());
}

TEST(SplitJoinTest, SplitStringKeepsEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A trailing separator yields a final empty piece, but the empty text yields no piece at all.
    // Joining restores the text in both cases.
    const Case cases[] = {
        {"a,b,", {"a", "b", ""}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {"", {}},
        {"abc", {"abc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        splitString(c.text, &pieces, ',');
        EXPECT_EQ(c.pieces, pieces) << c.text;
        std::string joined;
        joinStringsWithChar(pieces, &joined, ',');
        EXPECT_EQ(c.text, joined);
        EXPECT_EQ(c.text, joinStrings(pieces, ","));
    }
}

TEST(CompareLexNumericTest, Table) {
    struct Case {
        const char* lhs;
        const char* rhs;
        int numeric;  // sign with lexOnly clear
        int lexical;  // sign with lexOnly set
    };
    // "abc9" precedes "abc10" as a number but follows it as text. Zeros are skipped only at the
    // start of a component: "1.010" equals "1.10", yet "a01" differs from "a1". With numbers on, a
    // digit sorts after a letter ("a1" after "ab").
    const Case cases[] = {
        {"abc9", "abc10", -1, 1},
        {"a.b", "a!b", -1, -1},
        {"5", "05", 0, 1},
        {"1.010", "1.10", 0, -1},
        {"a01", "a1", 1, -1},
        {"a10", "a9", 1, -1},
        {"abc", "abc", 0, 0},
        {"ab", "abc", -1, -1},
        {"a\xFF", "az", 1, 1},
        {"a\x80", "a!", -1, -1},
        {"a1", "ab", 1, -1},
        {"", "", 0, 0},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(c.numeric, sign(compareLexNumeric(c.lhs, c.rhs, false))) << c.lhs << " " << c.rhs;
        // Swapping the sides must flip the sign, or LexNumericLess would not be a usable ordering
        // for sorted containers.
        EXPECT_EQ(-c.numeric, sign(compareLexNumeric(c.rhs, c.lhs, false))) << c.rhs << " " << c.lhs;
        EXPECT_EQ(c.lexical, sign(compareLexNumeric(c.lhs, c.rhs, true))) << c.lhs << " " << c.rhs;
    }
    EXPECT_TRUE(LexNumericLess()("abc9", "abc10"));
    EXPECT_FALSE(LexNumericLess(true)("abc9", "abc10"));
}

TEST(CompareVersionStringsTest, Table) {
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(-1, sign(compareVersionStrings("1.3.2-rc0", "1.3.2")));
    EXPECT_EQ(1, sign(compareVersionStrings("1.3.2", "1.3.2-rc0")));
    EXPECT_EQ(1, sign(compareVersionStrings("1.3.10", "1.3.9")));
    EXPECT_EQ(0, compareVersionStrings("1.3.2", "1.3.2"));
    // A longer text is not a pre-release by length alone: "1.3.20" extends "1.3.2" and still sorts
    // after it.
    EXPECT_EQ(-1, sign(compareVersionStrings("1.3.2", "1.3.20")));
}

TEST(ToLowerCaseTest, OnlyLettersChange) {
    EXPECT_EQ("", toLowerCase(""));
    EXPECT_EQ("mydb.coll_1", toLowerCase("MyDB.Coll_1"));
    // The explicit length carries the text past its zero byte, and the non-ASCII byte C9 stays
    // unchanged.
    EXPECT_EQ(std::string("a\0b\xC9", 4), toLowerCase(StringData("A\0B\xC9", 4)));
}

TEST(ParseLLTest, Table) {
    EXPECT_EQ(123, parseLL("123"));
    EXPECT_EQ(-123000000000LL, parseLL("-123000000000"));
    EXPECT_EQ(7, parseLL("  +7"));
    // A single blank is not the empty text, so it gives 13306 for a missing number, not 13307.
    for (const char* bad : {"12a", "99999999999999999999", "abc", " "}) {
        try {
            parseLL(bad);
            ADD_FAILURE() << bad;
        } catch (const UserException& e) {
            EXPECT_EQ(13306, e.getCode()) << bad;
            EXPECT_STREQ("could not convert string to long long", e.what());
        }
    }
    try {
        parseLL("");
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(13307, e.getCode());
        EXPECT_STREQ("cannot convert empty string to long long", e.what());
    }
}

}  // namespace
}  // namespace telvo
