/*
 * Pins the path rules of canonicalIndexPath and the answers and change numbers of IndexedPathSet.
 * Paths go in through insertPath, which stores them in canonical form, and come back only as yes
 * or no from mayBeIndexed, so the stored form is tested through its effects.
 */
#include "telvo/db/indexed_path_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace telvo {
namespace {

// In "a.12.$.c" the digits and then the "$" go, each with the dot before it, leaving "a.c". A
// component goes only when it is wholly "$" or digits, so "a.0b" stays, and the first component is
// kept even when it is a number, as in "0.a".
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
        // The sentinel shows that out is not written when nothing is dropped.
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
    // "a.bc" begins with the characters of "a.b", but the next one is 'c' and not a '.', so
    // neither path is an ancestor of the other.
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

// Paths of one part take their own road: the same answers as the
// canonical comparison of the paths that hold a '.'.
TEST(IndexedPathSet, OnePartPathsAnswerAsTheirCanonicalComparison) {
    // "d.0.e" is stored as "d.e", which makes "d" its ancestor. The empty path finds nothing,
    // since no stored path begins with a '.'.
    IndexedPathSet set;
    for (const char* stored : {"a.b", "c", "_id", "d.0.e"})
        set.insertPath(stored);
    const struct {
        const char* path;
        bool indexed;
    } cases[] = {{"a", true}, {"c", true}, {"_id", true}, {"d", true}, {"b", false},
                 {"ab", false}, {"", false}, {"cc", false}, {"_", false}};
    for (const auto& c : cases)
        EXPECT_EQ(set.mayBeIndexed(c.path), c.indexed) << c.path;
}

// A number names what a set holds: every change takes a new one, a set
// never changed holds nothing under 0, and a copy keeps the original's.
TEST(IndexedPathSet, EveryChangeTakesANewContentsNumber) {
    IndexedPathSet first;
    IndexedPathSet second;
    EXPECT_EQ(first.contentsNumber(), 0u);
    // Starting from 0 also proves that no change hands out the number of a never changed set.
    std::vector<std::uint64_t> seen{first.contentsNumber()};
    const auto expectNew = [&](const IndexedPathSet& set) {
        for (const std::uint64_t number : seen)
            EXPECT_NE(set.contentsNumber(), number);
        seen.push_back(set.contentsNumber());
    };
    first.insertPath("a");
    expectNew(first);
    second.insertPath("a");
    expectNew(second);
    // Inserting a path already present leaves the contents alone but still takes a new number.
    first.insertPath("a");
    expectNew(first);
    first.clear();
    expectNew(first);
    EXPECT_FALSE(first.mayBeIndexed("a"));

    const IndexedPathSet copy = second;
    EXPECT_EQ(copy.contentsNumber(), second.contentsNumber());
    EXPECT_TRUE(copy.mayBeIndexed("a"));
    // With the copy constructor declared and no move constructor, std::move makes a copy here.
    IndexedPathSet moved = std::move(second);
    EXPECT_EQ(moved.contentsNumber(), copy.contentsNumber());
    EXPECT_TRUE(moved.mayBeIndexed("a"));
}

}  // namespace
}  // namespace telvo
