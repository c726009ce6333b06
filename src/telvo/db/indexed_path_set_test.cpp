#include "telvo/db/indexed_path_set.h"

#include <gtest/gtest.h>

namespace telvo {
namespace {

TEST(CanonicalIndexPath, DropsPositionalComponents) {
    const struct {
        const char* path;
        const char* canonical;  // null: unchanged
    } cases[] = {
        {"a.$.b", "a.b"}, {"a.0.b", "a.b"}, {"a.12.$.c", "a.c"}, {"a.0", "a"},   {"a.$", "a"},
        {"a.$b", nullptr}, {"a.0b", nullptr}, {"a.b", nullptr},  {"a..b", nullptr}, {"a.", nullptr},
        {"abc", nullptr},  {"0.a", nullptr},  {"$.a", nullptr},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        const bool changed = canonicalIndexPath(c.path, &out);
        EXPECT_EQ(changed, c.canonical != nullptr) << c.path;
        EXPECT_EQ(out, c.canonical ? c.canonical : "untouched") << c.path;
    }
}

TEST(IndexedPathSet, AncestorsAndDescendantsOfIndexedPathsMayBeIndexed) {
    IndexedPathSet set;
    set.insertPath("a.b");
    for (const char* yes : {"a", "a.b", "a.b.c", "a.$.b", "a.3.b"})
        EXPECT_TRUE(set.mayBeIndexed(yes)) << yes;
    for (const char* no : {"a.bc", "ab", "b"})
        EXPECT_FALSE(set.mayBeIndexed(no)) << no;

    IndexedPathSet single;
    single.insertPath("x");
    EXPECT_TRUE(single.mayBeIndexed("x.y.z"));
    EXPECT_FALSE(single.mayBeIndexed("xy"));
}

TEST(IndexedPathSet, StoresCanonicalPathsAndClears) {
    IndexedPathSet set;
    set.insertPath("a.1.b");
    EXPECT_TRUE(set.mayBeIndexed("a.b"));
    set.clear();
    EXPECT_FALSE(set.mayBeIndexed("a.b"));
    EXPECT_FALSE(set.mayBeIndexed("a"));
}

}  // namespace
}  // namespace telvo
