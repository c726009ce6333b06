#include "telvo/util/pcre_regex.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo {
namespace {

TEST(PcreRegexTest, SearchesUnanchoredWithTheOptionsOfItsLetters) {
    const struct {
        const char* pattern;
        const char* flags;
        std::string subject;
        bool matches;
    } rows[] = {
        {"b", "", "abc", true},
        {"^b", "", "abc", false},
        {"B", "", "abc", false},
        {"B", "i", "abc", true},
        {"^c", "", "ab\nc", false},
        {"^c", "m", "ab\nc", true},
        {"a.c", "", "a\nc", false},
        {"a.c", "s", "a\nc", true},
        {"a b", "", "ab", false},
        {"a b", "x", "ab", true},
        {"A.C", "ismxqz", "a\nc", true},
        {"^.$", "", "\xc3\xa9", true},
        {"x", "", "x\xff", false},
        {"x", "", std::string("a\0x", 3), true},
    };
    for (const auto& row : rows) {
        StatusWith<PcreRegex> regex = PcreRegex::compile(row.pattern, row.flags);
        ASSERT_TRUE(regex.isOK()) << row.pattern << ": " << regex.getStatus().toString();
        EXPECT_EQ(row.matches, regex.getValue().partialMatch(row.subject)) << row.pattern << " /" << row.flags;
    }
}

TEST(PcreRegexTest, OptionsAreUtf8PlusOneBitPerKnownLetter) {
    EXPECT_EQ(0x800, PcreRegex::optionsFromFlags(""));
    EXPECT_EQ(0x80f, PcreRegex::optionsFromFlags("imsx"));
    EXPECT_EQ(0x801, PcreRegex::optionsFromFlags("iqg"));
}

TEST(PcreRegexTest, RefusesPatternsItCannotCompileFaithfully) {
    const struct {
        std::string pattern;
        std::string reason;
    } rows[] = {
        {std::string(PcreRegex::kMaxPatternBytes + 1, 'a'), "Regular expression is too long"},
        {"(ab", "Regular expression is invalid: missing ) at offset 3"},
        {"a{2,1}", "Regular expression is invalid: numbers out of order in {} quantifier at offset 5"},
        {"\xff", "Regular expression is invalid: invalid UTF-8 string at offset 0"},
        {std::string("a\0b", 3), "Regular expression cannot contain an embedded null byte"},
    };
    for (const auto& row : rows) {
        StatusWith<PcreRegex> regex = PcreRegex::compile(row.pattern, "");
        ASSERT_FALSE(regex.isOK()) << row.reason;
        EXPECT_EQ(ErrorCode::BadValue, regex.getStatus().code());
        EXPECT_EQ(row.reason, regex.getStatus().reason());
    }
    EXPECT_TRUE(PcreRegex::compile(std::string(PcreRegex::kMaxPatternBytes, 'a'), "").isOK());
}

TEST(PcreRegexTest, AnEmptyObjectMatchesNothingAndMovesHandTheirPatternOver) {
    EXPECT_FALSE(PcreRegex().partialMatch("abc"));
    PcreRegex moved = std::move(PcreRegex::compile("b", "").getValue());
    PcreRegex target;
    target = std::move(moved);
    EXPECT_TRUE(target.partialMatch("abc"));
    EXPECT_FALSE(moved.partialMatch("abc"));
}

}  // namespace
}  // namespace telvo
