/*
 * Checks how FieldRef splits a dotted path into parts, rebuilds its text and compares it with
 * other paths. Several cases run a table of paths and read each one back both by part and as text,
 * because reparsing and setPart have to keep the two views in step. Six-part paths stand beside
 * short ones to show that the number of parts changes no result.
 */
#include "telvo/bson/field_ref.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace telvo {
namespace {

// Copies each part into its own string, so the result outlives a later parse of the field.
// Comparing whole vectors checks the number of parts as well.
std::vector<std::string> partsOf(const FieldRef& field) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < field.numParts(); ++i)
        parts.push_back(field.getPart(i).toString());
    return parts;
}

// A path with n dots has n + 1 parts, and a leading, trailing or doubled dot yields an empty part:
// "a..b" gives "a", "" and "b".
TEST(FieldRefTest, ParseSplitsAtEveryDot) {
    const struct {
        const char* path;
        std::vector<std::string> parts;
    } rows[] = {
        {"a.b.c", {"a", "b", "c"}},
        {"a", {"a"}},
        {"a..b", {"a", "", "b"}},
        {".a", {"", "a"}},
        {"a.", {"a", ""}},
        {".", {"", ""}},
        {"a.b.c.d.e.f", {"a", "b", "c", "d", "e", "f"}},
    };
    for (const auto& row : rows) {
        const FieldRef field(row.path);
        EXPECT_EQ(row.parts, partsOf(field)) << row.path;
        EXPECT_EQ(row.path, field.dottedField().toString()) << row.path;
        EXPECT_TRUE(field.equalsDottedPath(row.path)) << row.path;
    }
}

TEST(FieldRefTest, LongPathsBehaveAsShortOnes) {
    const FieldRef field("a.b.c.d.e.f");
    EXPECT_EQ("e", field.getPart(4).toString());
    EXPECT_EQ("f", field.dottedField(5).toString());
    EXPECT_EQ("e.f", field.dottedField(4).toString());
    const FieldRef other("a.b.c.d.e.g");
    EXPECT_EQ(-1, field.compare(other));
    EXPECT_EQ(5u, field.commonPrefixSize(other));
    EXPECT_FALSE(field.equalsDottedPath("a.b.c.d.e.g"));
}

// Parsing the empty text gives no parts at all rather than one empty part, and such a field does
// not equal even the empty text.
TEST(FieldRefTest, EmptyPaths) {
    FieldRef field;
    field.parse("");
    EXPECT_EQ(0u, field.numParts());
    EXPECT_EQ(0u, field.dottedField().size());
    EXPECT_FALSE(field.equalsDottedPath(""));

    // On a field that already holds a path, parsing the empty text leaves that path in place.
    FieldRef kept("a.b");
    kept.parse("");
    EXPECT_EQ("a.b", kept.dottedField().toString());
}

TEST(FieldRefTest, ReparseLeavesNoStaleParts) {
    FieldRef field("a.b.c.d.e");
    field.parse("x.y");
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), partsOf(field));
    EXPECT_EQ("x.y", field.dottedField().toString());
    // The argument comes from the field itself, so parse has to cope with input that may overlap
    // the text it replaces.
    field.parse(field.dottedField(1));
    EXPECT_EQ((std::vector<std::string>{"y"}), partsOf(field));
    field.clear();
    EXPECT_EQ(0u, field.numParts());
    field.parse("p.q");
    EXPECT_EQ((std::vector<std::string>{"p", "q"}), partsOf(field));
    EXPECT_EQ("p.q", field.dottedField().toString());
}

TEST(FieldRefTest, SetPartRebuildsTheText) {
    FieldRef positional("a.$.c");
    positional.setPart(1, "0");
    EXPECT_EQ("0", positional.getPart(1).toString());
    EXPECT_EQ("a.0.c", positional.dottedField().toString());
    EXPECT_EQ("0.c", positional.dottedField(1).toString());
    EXPECT_TRUE(positional.equalsDottedPath("a.0.c"));

    // A dot inside a replacement does not split it: part 0 becomes "x.y", the count stays 2 and
    // part 1 is still "b".
    FieldRef dotted("a.b");
    dotted.setPart(0, "x.y");
    EXPECT_EQ(2u, dotted.numParts());
    EXPECT_EQ("x.y.b", dotted.dottedField().toString());
    EXPECT_EQ("b", dotted.dottedField(1).toString());

    // Both replacements are longer than what they displace, one at the end and one at the start,
    // so the second shifts text that the first has already changed.
    FieldRef longer("a.b.c.d.e.f");
    longer.setPart(5, "last");
    longer.setPart(0, "first");
    EXPECT_EQ("first.b.c.d.e.last", longer.dottedField().toString());
    longer.setPart(2, "");
    EXPECT_EQ("first.b..d.e.last", longer.dottedField().toString());
}

TEST(FieldRefTest, EqualsDottedPath) {
    const FieldRef field("a.b");
    const struct {
        const char* text;
        bool equal;
    } rows[] = {{"a.b", true}, {"a.bc", false}, {"a", false}, {"a.b.", false}, {"a.b.c", false},
                {"ab", false}, {"a-b", false},  {"", false}};
    for (const auto& row : rows)
        EXPECT_EQ(row.equal, field.equalsDottedPath(row.text)) << row.text;
}

// Order goes part by part, not by the characters of the whole text. As text "a-b" sorts before
// "a.b", because '-' is below '.', but by parts "a" comes before "a-b". A path is not a prefix of
// itself.
TEST(FieldRefTest, PrefixesAndOrder) {
    const struct {
        const char* left;
        const char* right;
        std::size_t common;
        bool prefix;
        int order;
    } rows[] = {
        {"a.b.c", "a.b.d", 2, false, -1}, {"a.b", "a.b", 2, false, 0}, {"a", "a.b", 1, true, -1},
        {"a", "a.b.c", 1, true, -1},      {"a", "ab", 0, false, -1},   {"a.b", "a", 1, false, 1},
        {"a.b", "a-b", 0, false, -1},     {"a.b.c", "a.c", 1, false, -1}, {"a.c", "ab", 0, false, -1},
    };
    for (const auto& row : rows) {
        const FieldRef left(row.left);
        const FieldRef right(row.right);
        EXPECT_EQ(row.common, left.commonPrefixSize(right)) << row.left << " " << row.right;
        EXPECT_EQ(row.prefix, left.isPrefixOf(right)) << row.left << " " << row.right;
        EXPECT_EQ(row.order, left.compare(right)) << row.left << " " << row.right;
        EXPECT_EQ(-row.order, right.compare(left)) << row.left << " " << row.right;
        EXPECT_EQ(row.order < 0, left < right);
    }
    // A field without parts sorts first, yet isPrefixOf does not count it as a prefix.
    const FieldRef empty;
    const FieldRef a("a");
    EXPECT_EQ(0u, a.commonPrefixSize(empty));
    EXPECT_FALSE(empty.isPrefixOf(a));
    EXPECT_EQ(-1, empty.compare(a));
}

TEST(FieldRefTest, StreamsTheWholePath) {
    FieldRef field("a.$");
    field.setPart(1, "3");
    std::ostringstream out;
    out << field;
    EXPECT_EQ("a.3", out.str());
}

}  // namespace
}  // namespace telvo
