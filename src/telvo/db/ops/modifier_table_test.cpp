/*
 * Checks the lookup table that leads from an update operator's name to a ModifierType and from
 * there to a new modifier object. The fixture builds the table before each test, because the
 * lookups under test read it. One table of cases follows a name through getModifierType and
 * makeModifier, and the other tests cover near-miss names, out-of-range types and a repeated
 * build.
 */
#include "telvo/db/ops/modifier_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "telvo/db/ops/modifier_add_to_set.h"
#include "telvo/db/ops/modifier_bit.h"
#include "telvo/db/ops/modifier_compare.h"
#include "telvo/db/ops/modifier_current_date.h"
#include "telvo/db/ops/modifier_inc.h"
#include "telvo/db/ops/modifier_pop.h"
#include "telvo/db/ops/modifier_pull.h"
#include "telvo/db/ops/modifier_pull_all.h"
#include "telvo/db/ops/modifier_push.h"
#include "telvo/db/ops/modifier_rename.h"
#include "telvo/db/ops/modifier_set.h"
#include "telvo/db/ops/modifier_unset.h"

namespace telvo::modifiertable {
namespace {

class ModifierTableTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no lookup runs against a table
        // that failed to build.
        ASSERT_TRUE(buildModifierTable(nullptr).isOK());
    }
};

TEST_F(ModifierTableTest, EveryOperatorHasItsTypeAndModifier) {
    struct Case {
        const char* name;
        ModifierType type;
        int value;
        // A reference is enough, since the object typeid yields lives until the program ends.
        const std::type_info& madeClass;
    } cases[] = {
        {"$addToSet", MOD_ADD_TO_SET, 0, typeid(ModifierAddToSet)},
        {"$bit", MOD_BIT, 1, typeid(ModifierBit)},
        {"$currentDate", MOD_CURRENTDATE, 2, typeid(ModifierCurrentDate)},
        {"$inc", MOD_INC, 3, typeid(ModifierInc)},
        {"$max", MOD_MAX, 4, typeid(ModifierCompare)},
        {"$min", MOD_MIN, 5, typeid(ModifierCompare)},
        {"$mul", MOD_MUL, 6, typeid(ModifierInc)},
        {"$pop", MOD_POP, 7, typeid(ModifierPop)},
        {"$pull", MOD_PULL, 8, typeid(ModifierPull)},
        {"$pullAll", MOD_PULL_ALL, 9, typeid(ModifierPullAll)},
        {"$push", MOD_PUSH, 10, typeid(ModifierPush)},
        {"$pushAll", MOD_PUSH_ALL, 11, typeid(ModifierPush)},
        {"$set", MOD_SET, 12, typeid(ModifierSet)},
        {"$setOnInsert", MOD_SET_ON_INSERT, 13, typeid(ModifierSet)},
        {"$rename", MOD_RENAME, 14, typeid(ModifierRename)},
        {"$unset", MOD_UNSET, 15, typeid(ModifierUnset)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getModifierType(c.name), c.type);
        // Pins the numeric values too: reordering the enum fails here even when names and types
        // still agree.
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        std::unique_ptr<ModifierInterface> modifier(makeModifier(c.type));
        ASSERT_NE(modifier, nullptr);
        // typeid reports the dynamic class only for an expression of the polymorphic class type;
        // applied to the pointer it would describe the pointer.
        const ModifierInterface& made = *modifier;
        EXPECT_EQ(typeid(made), c.madeClass);
    }
}

TEST_F(ModifierTableTest, OtherNamesAreUnknown) {
    // Near misses: wrong case, trailing space, empty, missing "$", "$" alone, a cut-off "$rename"
    // and an operator that is not in the table.
    for (const char* name : {"$SET", "$set ", "", "set", "$", "$renam", "$replace"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getModifierType(name), MOD_UNKNOWN);
    }
    EXPECT_EQ(static_cast<int>(MOD_UNKNOWN), 16);
}

TEST_F(ModifierTableTest, UnknownTypesMakeNothing) {
    EXPECT_EQ(makeModifier(MOD_UNKNOWN), nullptr);
    // -1 and 17 lie just outside the enum's range of 0 to 16.
    EXPECT_EQ(makeModifier(static_cast<ModifierType>(-1)), nullptr);
    EXPECT_EQ(makeModifier(static_cast<ModifierType>(17)), nullptr);
}

TEST_F(ModifierTableTest, BuildingAgainChangesNothing) {
    // This is the second build, as SetUp has already run one.
    ASSERT_TRUE(buildModifierTable(nullptr).isOK());
    EXPECT_EQ(getModifierType("$rename"), MOD_RENAME);
    EXPECT_EQ(getModifierType("$SET"), MOD_UNKNOWN);
}

}  // namespace
}  // namespace telvo::modifiertable
