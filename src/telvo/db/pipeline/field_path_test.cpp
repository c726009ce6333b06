/*
 * Checks that paths are split, joined and shortened correctly, and that each kind of bad name
 * gives its own error code.
 */
#include "telvo/db/pipeline/field_path.h"

#include <gtest/gtest.h>

#include "telvo/bson/bson_test_support.h"

namespace telvo {
namespace {

using bson_test::codeOf;

TEST(FieldPathTest, SplitsAtDotsAndWritesWithOrWithoutPrefix) {
    const FieldPath path("a.b.c");
    ASSERT_EQ(path.getPathLength(), 3u);
    EXPECT_EQ(path.getFieldName(0), "a");
    EXPECT_EQ(path.getFieldName(2), "c");
    EXPECT_EQ(path.getPath(false), "a.b.c");
    EXPECT_EQ(path.getPath(true), "$a.b.c");
    EXPECT_EQ(path.tail().getPath(false), "b.c");
    // A '$' is refused only at the start of a name.
    EXPECT_EQ(FieldPath("a.b$").getPath(false), "a.b$");
}

struct FieldPathErrorCase {
    // A std::string and not a char pointer, so that a row can hold a zero byte.
    std::string path;
    int code;
};

TEST(FieldPathTest, BadPathsNameTheFirstOffendingComponent) {
    // Components are checked from left to right: "a.$b.." fails with 16410 at $b before its empty
    // components are reached.
    const FieldPathErrorCase cases[] = {
        {"", 15998},    {".a", 15998},  {"a.", 15998},        {"a..b", 15998},
        {"$a", 16410},  {"a.$b", 16410}, {"a.$b..", 16410},    {std::string("a.b\0c", 5), 16411},
    };
    for (const FieldPathErrorCase& c : cases)
        EXPECT_EQ(codeOf([&] { FieldPath path(c.path); }), c.code) << c.path;
}

TEST(FieldPathTest, SequenceConstructorAndTailRefuseEmptyAndDottedNames) {
    EXPECT_EQ(codeOf([] { FieldPath path(std::vector<std::string>{}); }), 16409);
    EXPECT_EQ(codeOf([] { FieldPath path(std::vector<std::string>{"a", "b.c"}); }), 16412);
    // The tail of a one-name path would have no names, which the vector constructor refuses.
    EXPECT_EQ(codeOf([] { FieldPath("a").tail(); }), 16409);
    EXPECT_EQ(FieldPath(std::vector<std::string>{"x", "y"}).getPath(true), "$x.y");
}

}  // namespace
}  // namespace telvo
