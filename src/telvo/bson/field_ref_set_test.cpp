#include "telvo/bson/field_ref_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace telvo {
namespace {

// Owns the references a test puts into sets.
class FieldRefSetTest : public ::testing::Test {
protected:
    const FieldRef* ref(const char* path) {
        _refs.push_back(std::make_unique<FieldRef>(path));
        return _refs.back().get();
    }
    static std::vector<std::string> members(const FieldRefSet& set) {
        std::vector<std::string> paths;
        for (const FieldRef* member : set)
            paths.push_back(member->dottedField().toString());
        return paths;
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
        FieldRefSet set;
        const FieldRef* member = ref("a.b");
        const FieldRef* conflict = member;
        ASSERT_TRUE(set.insert(member, &conflict));
        EXPECT_EQ(nullptr, conflict);
        EXPECT_EQ(row.inserted, set.insert(ref(row.path), &conflict)) << row.path;
        EXPECT_EQ(row.inserted ? nullptr : member, conflict) << row.path;
        EXPECT_EQ(row.inserted ? 2u : 1u, members(set).size()) << row.path;
    }
}

TEST_F(FieldRefSetTest, ConflictsAcrossOtherFirstParts) {
    FieldRefSet set;
    const FieldRef* conflict;
    for (const char* path : {"a.x", "a-b", "a.b.c", "b", "a.z"})
        ASSERT_TRUE(set.insert(ref(path), &conflict)) << path;
    EXPECT_FALSE(set.insert(ref("a.b"), &conflict));
    EXPECT_EQ("a.b.c", conflict->dottedField().toString());
    EXPECT_FALSE(set.insert(ref("b.q"), &conflict));
    EXPECT_EQ("b", conflict->dottedField().toString());
    EXPECT_TRUE(set.insert(ref("a.y"), &conflict));
}

TEST_F(FieldRefSetTest, FindConflicts) {
    FieldRefSet set;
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
    EXPECT_FALSE(set.findConflicts(ref("a.d"), &none));
    EXPECT_TRUE(members(none).empty());
}

TEST_F(FieldRefSetTest, InsertKeepingShortest) {
    FieldRefSet set;
    const FieldRef* conflict;
    set.insert(ref("a.b.c"), &conflict);
    set.insert(ref("a.b.d"), &conflict);
    set.insert(ref("x"), &conflict);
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
    EXPECT_EQ(existing, *same.begin());
}

TEST_F(FieldRefSetTest, InsertAllUncheckedKeepsOverlaps) {
    FieldRefSet set;
    FieldRef ab("a.b");
    FieldRef a("a");
    FieldRef again("a");
    set.insertAllUnchecked({&ab, &a, &again});
    EXPECT_EQ((std::vector<std::string>{"a", "a.b"}), members(set));
    set.clear();
    EXPECT_TRUE(members(set).empty());
}

TEST_F(FieldRefSetTest, ToString) {
    FieldRefSet set;
    EXPECT_EQ("Fields:[ ]", set.toString());
    const FieldRef* conflict;
    set.insert(ref("b.c"), &conflict);
    set.insert(ref("a"), &conflict);
    EXPECT_EQ("Fields:[ a,b.c,]", set.toString());
}

}  // namespace
}  // namespace telvo
