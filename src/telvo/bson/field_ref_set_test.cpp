/*
 * Checks FieldRefSet first with hand-written paths and then with random ones, whose expected
 * answers come from a plain scan over all members. The sets hold bare pointers, so the references
 * live in the fixture, in locals or in a vector beside the set. Contents are compared as dotted
 * text in set order, which checks membership and sorting at once. The random tests use fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "telvo/bson/field_ref_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace telvo {
namespace {

// Owns the references a test puts into sets.
class FieldRefSetTest : public ::testing::Test {
protected:
    // Each reference has its own allocation, so the returned pointer stays valid while _refs
    // grows. It lives as long as the fixture, and so longer than the sets local to a test body.
    const FieldRef* ref(const char* path) {
        _refs.push_back(std::make_unique<FieldRef>(path));
        return _refs.back().get();
    }
    // The texts are copied out of the slices that dottedField returns, so the result does not
    // depend on the references afterwards.
    static std::vector<std::string> members(const FieldRefSet& set) {
        std::vector<std::string> paths;
        for (const FieldRef* member : set)
            paths.push_back(member->dottedField().toString());
        return paths;
    }

    // Every member sorts before the next.
    static bool strictlyOrdered(const FieldRefSet& set) {
        const FieldRef* previous = nullptr;
        for (const FieldRef* member : set) {
            // Equal neighbours fail as well as swapped ones, so this also proves that no path is
            // held twice.
            if (previous && previous->compare(*member) >= 0)
                return false;
            previous = member;
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<FieldRef>> _refs;
};

TEST_F(FieldRefSetTest, InsertRefusesOverlappingPaths) {
    const struct {
        const char* path;
        bool inserted;
    } rows[] = {{"a", false}, {"a.b", false}, {"a.b.c", false}, {"a.c", true}, {"ab", true}, {"b", true}};
    for (const auto& row : rows) {
        // A fresh set for each row keeps an accepted path from conflicting with the rows after it.
        FieldRefSet set;
        const FieldRef* member = ref("a.b");
        // Starts out non-null, so the null check after the first insertion proves that insert
        // wrote to it.
        const FieldRef* conflict = member;
        ASSERT_TRUE(set.insert(member, &conflict));
        EXPECT_EQ(nullptr, conflict);
        EXPECT_EQ(row.inserted, set.insert(ref(row.path), &conflict)) << row.path;
        // Compares pointers, not paths: for the row "a.b" the reported conflict must be the
        // member, not the second reference with the same text.
        EXPECT_EQ(row.inserted ? nullptr : member, conflict) << row.path;
        EXPECT_EQ(row.inserted ? 2u : 1u, members(set).size()) << row.path;
    }
}

// The members sort as a.b.c, a.x, a.z, a-b, b. Those with first part a must be adjacent for the
// search to find them, which sorting by plain text would break by putting a-b in front.
TEST_F(FieldRefSetTest, ConflictsAcrossOtherFirstParts) {
    FieldRefSet set;
    const FieldRef* conflict;
    for (const char* path : {"a.x", "a-b", "a.b.c", "b", "a.z"})
        ASSERT_TRUE(set.insert(ref(path), &conflict)) << path;
    EXPECT_FALSE(set.insert(ref("a.b"), &conflict));
    EXPECT_EQ("a.b.c", conflict->dottedField().toString());
    EXPECT_FALSE(set.insert(ref("b.q"), &conflict));
    EXPECT_EQ("b", conflict->dottedField().toString());
    // Shares one part with a.x and a.z, fewer than the two parts of either, so it fits between
    // them.
    EXPECT_TRUE(set.insert(ref("a.y"), &conflict));
}

TEST_F(FieldRefSetTest, FindConflicts) {
    FieldRefSet set;
    // An empty set answers false, and the output set may be null.
    EXPECT_FALSE(set.findConflicts(ref("a"), nullptr));
    const FieldRef* conflict;
    set.insert(ref("a.b"), &conflict);
    set.insert(ref("a.c"), &conflict);
    set.insert(ref("b"), &conflict);

    FieldRefSet found;
    EXPECT_TRUE(set.findConflicts(ref("a"), &found));
    EXPECT_EQ((std::vector<std::string>{"a.b", "a.c"}), members(found));
    EXPECT_TRUE(set.findConflicts(ref("a"), nullptr));

    FieldRefSet none;
    // Sharing the first part a with two members is not a conflict, and the output set stays empty.
    EXPECT_FALSE(set.findConflicts(ref("a.d"), &none));
    EXPECT_TRUE(members(none).empty());
}

TEST_F(FieldRefSetTest, InsertKeepingShortest) {
    FieldRefSet set;
    const FieldRef* conflict;
    set.insert(ref("a.b.c"), &conflict);
    set.insert(ref("a.b.d"), &conflict);
    set.insert(ref("x"), &conflict);
    // Takes three rounds: a.b.c conflicts and is removed, then a.b.d, and the third insertion
    // succeeds. x is never touched.
    set.insertKeepingShortest(ref("a.b"));
    EXPECT_EQ((std::vector<std::string>{"a.b", "x"}), members(set));

    FieldRefSet shorter;
    shorter.insert(ref("a"), &conflict);
    shorter.insertKeepingShortest(ref("a.b"));
    EXPECT_EQ((std::vector<std::string>{"a"}), members(shorter));

    FieldRefSet same;
    const FieldRef* existing = ref("a.b");
    same.insert(existing, &conflict);
    same.insertKeepingShortest(ref("a.b"));
    ASSERT_EQ(1u, members(same).size());
    // Equal paths have equally many parts, so the member already there stays. Only the pointer can
    // show this, as both references read "a.b".
    EXPECT_EQ(existing, *same.begin());
}

TEST_F(FieldRefSetTest, InsertAllUncheckedKeepsOverlaps) {
    FieldRefSet set;
    FieldRef ab("a.b");
    FieldRef a("a");
    FieldRef again("a");
    // a is added after a.b but sorts before it, and again is dropped as equal to a.
    set.insertAllUnchecked({&ab, &a, &again});
    EXPECT_EQ((std::vector<std::string>{"a", "a.b"}), members(set));
    set.clear();
    EXPECT_TRUE(members(set).empty());
}

TEST_F(FieldRefSetTest, ToString) {
    FieldRefSet set;
    EXPECT_EQ("Fields:[ ]", set.toString());
    const FieldRef* conflict;
    // Inserted in reverse, so the expected text shows the set's order and not that of insertion.
    set.insert(ref("b.c"), &conflict);
    set.insert(ref("a"), &conflict);
    EXPECT_EQ("Fields:[ a,b.c,]", set.toString());
}

// Insert and findConflicts against the definition, asked of every member in
// order, over generated paths of one to three parts from a small alphabet
// (empty parts included), so that paths share first parts often.
TEST_F(FieldRefSetTest, GeneratedPathsAnswerAsTheDefinition) {
    // The empty string yields empty parts: "" followed by ".a" is the path ".a" with two parts,
    // the first empty. Alone it would be an empty path, which is replaced by "." with two empty
    // parts.
    const char* const parts[] = {"", "a", "b", "ab"};
    std::mt19937 random(20261219);
    auto generatedPath = [&] {
        std::string path = parts[random() % std::size(parts)];
        for (int extra = static_cast<int>(random() % 3); extra > 0; --extra)
            path += std::string(".") + parts[random() % std::size(parts)];
        // An empty path has no parts; every path here has at least one.
        return path.empty() ? std::string(".") : path;
    };
    // Restates the rule independently of the set's search: two paths overlap when their common
    // parts use up one of them. a.b and a.b.c share 2 parts, all of a.b; a.b and a.c share 1 of 2.
    auto overlapping = [](const FieldRef& left, const FieldRef& right) {
        const std::size_t common = left.commonPrefixSize(right);
        return common == left.numParts() || common == right.numParts();
    };
    // Setting the variable to any value, even an empty one, selects the long run.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 3000;
    for (int round = 0; round < rounds; ++round) {
        // Declared before the set, so that the references are destroyed after it. Refused
        // candidates stay here too, unused by the set.
        std::vector<std::unique_ptr<FieldRef>> paths;
        FieldRefSet set;
        // Counts down to 0 inclusive, so a round tries one to six candidates.
        for (int member = static_cast<int>(random() % 6); member >= 0; --member) {
            paths.push_back(std::make_unique<FieldRef>(generatedPath()));
            const FieldRef& candidate = *paths.back();
            // The first overlapping member in set order, which is the one insert has to report.
            const FieldRef* expected = nullptr;
            std::vector<std::string> expectedConflicts;
            for (const FieldRef* existing : set) {
                if (!overlapping(*existing, candidate))
                    continue;
                if (!expected)
                    expected = existing;
                expectedConflicts.push_back(existing->dottedField().toString());
            }
            // Taken before the insertion, so that a failure shows the set as the search saw it.
            const std::string shown = set.toString() + " with " + candidate.dottedField().toString();
            FieldRefSet found;
            // Must run before insert: once accepted, the candidate would conflict with itself.
            EXPECT_EQ(expected != nullptr, set.findConflicts(&candidate, &found)) << shown;
            EXPECT_EQ(expectedConflicts, members(found)) << shown;
            const FieldRef* conflict;
            EXPECT_EQ(expected == nullptr, set.insert(&candidate, &conflict)) << shown;
            EXPECT_EQ(expected, conflict) << shown;
            EXPECT_TRUE(strictlyOrdered(set)) << shown;
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// The top-level conflict answer against the conflict search, over sets of
// generated paths of one to three parts, empty parts among them, as in the
// test above.
TEST_F(FieldRefSetTest, GeneratedTopLevelConflictsAnswerAsTheSearch) {
    const char* const parts[] = {"", "a", "b", "ab"};
    std::mt19937 random(20261220);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::unique_ptr<FieldRef>> paths;
        FieldRefSet set;
        for (int member = static_cast<int>(random() % 5); member >= 0; --member) {
            std::string path = parts[random() % std::size(parts)];
            for (int extra = static_cast<int>(random() % 3); extra > 0; --extra)
                path += std::string(".") + parts[random() % std::size(parts)];
            paths.push_back(std::make_unique<FieldRef>(path.empty() ? std::string(".") : path));
            // Half the sets are filled without conflict checks, so that
            // overlapping members are met too.
            const FieldRef* conflict;
            // Odd rounds skip the conflict check. In even rounds a refusal is fine, as it leaves
            // the set unchanged and the comparison below still holds.
            if (round % 2)
                set.insertAllUnchecked({paths.back().get()});
            else
                (void)set.insert(paths.back().get(), &conflict);
            // The empty name is left out because conflictsWithTopLevelField requires a name that
            // is neither empty nor dotted.
            for (const char* const topLevel : {"a", "b", "ab"}) {
                const FieldRef topLevelPath(topLevel);
                ASSERT_EQ(set.findConflicts(&topLevelPath, nullptr), set.conflictsWithTopLevelField(topLevel))
                    << set.toString() << " against " << topLevel;
            }
        }
    }
}

// The unchecked and the shortest-keeping insertions against the
// definitions, over generated paths as above: the unchecked one holds every
// distinct path once, the shortest-keeping one drops the longer paths that
// overlap a new one and the new one under a path no longer than itself.
TEST_F(FieldRefSetTest, GeneratedUncheckedAndShortestInsertionsAnswerAsTheDefinition) {
    // No empty part here, so a generated path is never empty and needs no replacement.
    const char* const parts[] = {"a", "b", "ab"};
    std::mt19937 random(20261220);
    auto generatedPath = [&] {
        std::string path = parts[random() % std::size(parts)];
        for (int extra = static_cast<int>(random() % 3); extra > 0; --extra)
            path += std::string(".") + parts[random() % std::size(parts)];
        return path;
    };
    auto overlapping = [](const FieldRef& left, const FieldRef& right) {
        const std::size_t common = left.commonPrefixSize(right);
        return common == left.numParts() || common == right.numParts();
    };
    // Builds the expected contents without a FieldRefSet: {"b", "a.b", "a", "b"} becomes {"a",
    // "a.b", "b"}.
    auto sortedDistinct = [](std::vector<std::string> paths) {
        std::vector<std::unique_ptr<FieldRef>> refs;
        for (const std::string& path : paths)
            refs.push_back(std::make_unique<FieldRef>(path));
        // Sorting moves the owning pointers and not the references, which can be neither copied
        // nor moved. It brings equal paths together, so comparing neighbours is enough to drop
        // repeats.
        std::sort(refs.begin(), refs.end(), [](const auto& l, const auto& r) { return l->compare(*r) < 0; });
        std::vector<std::string> result;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (i == 0 || refs[i - 1]->compare(*refs[i]) != 0)
                result.push_back(refs[i]->dottedField().toString());
        }
        return result;
    };
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 2000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<FieldRef>> owned;
        std::vector<FieldRef*> unchecked;
        std::vector<std::string> uncheckedPaths;
        // Zero to eight paths, so an empty list is covered as well.
        for (int n = static_cast<int>(random() % 9); n > 0; --n) {
            owned.push_back(std::make_unique<FieldRef>(generatedPath()));
            unchecked.push_back(owned.back().get());
            uncheckedPaths.push_back(owned.back()->dottedField().toString());
        }
        FieldRefSet all;
        all.insertAllUnchecked(unchecked);
        EXPECT_EQ(sortedDistinct(uncheckedPaths), members(all)) << all.toString();
        EXPECT_TRUE(strictlyOrdered(all)) << all.toString();

        FieldRefSet shortest;
        std::vector<std::string> expected;
        for (int n = static_cast<int>(random() % 9); n > 0; --n) {
            owned.push_back(std::make_unique<FieldRef>(generatedPath()));
            const FieldRef& candidate = *owned.back();
            // Decided over all members before any is dropped, because a refused candidate must
            // leave the set as it was. With a.b.c in the set, a.b is kept and replaces it; with a
            // in the set, a.b is refused.
            bool kept = true;
            std::vector<std::string> next;
            for (const std::string& path : expected) {
                const FieldRef member(path);
                if (overlapping(member, candidate) && member.numParts() <= candidate.numParts())
                    kept = false;
            }
            for (const std::string& path : expected) {
                const FieldRef member(path);
                // When the candidate is kept, the members that overlap it all have more parts, so
                // dropping every overlapping one is right.
                if (!kept || !overlapping(member, candidate))
                    next.push_back(path);
            }
            if (kept)
                next.push_back(candidate.dottedField().toString());
            // The candidate was added at the end, so the list has to be sorted again to match the
            // set's order.
            expected = sortedDistinct(next);
            shortest.insertKeepingShortest(&candidate);
            EXPECT_EQ(expected, members(shortest)) << shortest.toString() << " after " << candidate.dottedField().toString();
            EXPECT_TRUE(strictlyOrdered(shortest)) << shortest.toString();
        }
        if (testing::Test::HasFailure())
            return;
    }
}

}  // namespace
}  // namespace telvo
