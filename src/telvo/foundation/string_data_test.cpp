/*
 * Checks StringData against small literal cases: how its length is found, then comparison,
 * slicing, searching, hashing and output. Several inputs hold a zero byte inside the text and pass
 * an explicit length, which shows that the operations go by length and do not stop at a
 * terminator.
 */
#include "telvo/foundation/string_data.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace telvo {
namespace {

TEST(StringDataTest, LengthOfCStringsIsMeasuredOnDemand) {
    const char* text = "hello";
    StringData lazy(text);
    EXPECT_EQ(text, lazy.rawData());
    // Copied while still unmeasured, so the copy measures the text for itself; measuring lazy does
    // not reach it.
    StringData copyBefore = lazy;
    EXPECT_EQ(5u, lazy.size());
    EXPECT_EQ(5u, copyBefore.size());

    const char* nullText = nullptr;
    // Passed as a pointer variable, the null takes the C-string constructor, which sets the length
    // to 0 so that strlen never sees it.
    EXPECT_EQ(0u, StringData(nullText).size());
    EXPECT_TRUE(StringData(nullText).empty());
    const char* emptyText = "";
    EXPECT_TRUE(StringData(emptyText).empty());
    EXPECT_TRUE(StringData().empty());
    EXPECT_EQ(3u, StringData("abc").size());
    EXPECT_EQ(2u, StringData(std::string("xy")).size());
}

TEST(StringDataTest, CharArraysEndAtTheirFirstZero) {
    EXPECT_EQ(3u, StringData("abc").size());
    struct Named {
        char name[16];
    };
    // The array holds 16 bytes, but the length ends at the first zero, after 7.
    const Named named{"db.coll"};
    EXPECT_EQ(7u, StringData(named.name).size());
    char buffer[8] = "xy";
    EXPECT_EQ(2u, StringData(buffer).size());
    // With no zero byte in the array, the count stops at the array's size instead of running on.
    const char full[3] = {'a', 'b', 'c'};
    EXPECT_EQ(3u, StringData(full).size());
}

TEST(StringDataTest, Compare) {
    struct Case {
        StringData lhs;
        StringData rhs;
        int expected;
    };
    // "\xC3" sorts after "z" because bytes compare as unsigned; as signed chars the order would be
    // reversed. The last case differs only behind an embedded zero.
    const Case cases[] = {
        {"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0},
        {"abc", "abc", 0},  {"\xC3", "z", 1},  {"", "a", -1},    {StringData("a\0b", 3), StringData("a\0c", 3), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.lhs.compare(c.rhs)) << c.lhs << " vs " << c.rhs;
        // Swapping the sides must flip the sign, and the operators must agree with compare.
        EXPECT_EQ(-c.expected, c.rhs.compare(c.lhs));
        EXPECT_EQ(c.expected == 0, c.lhs == c.rhs);
        EXPECT_EQ(c.expected != 0, c.lhs != c.rhs);
        EXPECT_EQ(c.expected < 0, c.lhs < c.rhs);
        EXPECT_EQ(c.expected == 0, c.lhs.equals(c.rhs));
    }
}

TEST(StringDataTest, Substr) {
    StringData s("abcdef");
    EXPECT_EQ(StringData("cde"), s.substr(2, 3));
    // A count beyond the end is clipped, here from 100 to 2.
    EXPECT_EQ(StringData("ef"), s.substr(4, 100));
    EXPECT_EQ(StringData("def"), s.substr(3));
    // A position equal to the length is still valid and gives an empty slice; 7 is the first one
    // that throws.
    EXPECT_TRUE(s.substr(6).empty());
    try {
        s.substr(7);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("out of range", e.what());
    }
}

TEST(StringDataTest, PrefixAndSuffix) {
    StringData s("prefix.suffix");
    EXPECT_TRUE(s.startsWith("prefix"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_FALSE(s.startsWith("suffix"));
    EXPECT_FALSE(StringData("ab").startsWith("abc"));
    EXPECT_TRUE(s.endsWith(".suffix"));
    EXPECT_TRUE(s.endsWith(""));
    EXPECT_FALSE(s.endsWith("prefix"));
    EXPECT_FALSE(StringData("bc").endsWith("abc"));
}

TEST(StringDataTest, Find) {
    StringData s("abcabc");
    EXPECT_EQ(1u, s.find('b'));
    EXPECT_EQ(4u, s.find('b', 2));
    EXPECT_EQ(StringData::npos, s.find('z'));
    EXPECT_EQ(StringData::npos, s.find('a', 6));
    // A start at or beyond the end is simply not found, unlike substr, which throws.
    EXPECT_EQ(StringData::npos, s.find('a', 100));
    EXPECT_EQ(std::string::npos, StringData::npos);

    EXPECT_EQ(2u, s.find("ca"));
    EXPECT_EQ(0u, s.find("abc"));
    EXPECT_EQ(StringData::npos, s.find("abcabcx"));
    // Both letters occur in the text, but never in this order.
    EXPECT_EQ(StringData::npos, s.find("cb"));
    EXPECT_EQ(0u, s.find(""));
    // The empty needle is found at 0 even in an empty slice.
    EXPECT_EQ(0u, StringData().find(""));
    EXPECT_EQ(2u, StringData("a\0b", 3).find('b'));
}

TEST(StringDataTest, HashDependsOnBytesOnly) {
    StringData::Hasher hash;
    const std::string owned = "fieldName";
    // The same name at another address, one byte into a buffer: neither the address nor the byte
    // before it may affect the hash.
    const char buffer[] = {'\x05', 'f', 'i', 'e', 'l', 'd', 'N', 'a', 'm', 'e', '\0'};
    EXPECT_EQ(hash("fieldName"), hash(owned));
    EXPECT_EQ(hash(owned), hash(StringData(buffer + 1)));
    EXPECT_NE(hash("fieldName"), hash("fieldname"));
    EXPECT_NE(hash(StringData("a\0b", 3)), hash(StringData("a\0c", 3)));
    EXPECT_EQ(hash(StringData()), hash(StringData("")));

    // The set stores slices, not copies of the text, so owned has to outlive it.
    std::unordered_set<StringData, StringData::Hasher> names{"a", "b", owned};
    EXPECT_EQ(1u, names.count(StringData("fieldName")));
}

TEST(StringDataTest, HashIsMurmurX64First64Bits) {
    // MurmurHash3_x64_128 with seed 0: empty input hashes to 0.
    EXPECT_EQ(0u, StringData::Hasher()(StringData()));
    EXPECT_NE(0u, StringData::Hasher()(StringData("a")));
}

TEST(StringDataTest, CopyAndStream) {
    char buffer[8];
    // The fill shows whether a terminator was written: without includeEndingNull the byte behind
    // the text keeps its 'x'.
    std::memset(buffer, 'x', sizeof(buffer));
    StringData("abc").copyTo(buffer, true);
    EXPECT_STREQ("abc", buffer);
    std::memset(buffer, 'x', sizeof(buffer));
    StringData("abc").copyTo(buffer, false);
    EXPECT_EQ('x', buffer[3]);

    std::ostringstream os;
    // The width and fill have no effect, and the embedded zero is written like any other byte: 2 +
    // 4 bytes in all.
    os << std::setw(10) << std::setfill('*') << StringData("ab") << StringData("|a\0b", 4);
    EXPECT_EQ(std::string("ab|a\0b", 6), os.str());
    EXPECT_EQ("abc", StringData("abc").toString());
}

}  // namespace
}  // namespace telvo
