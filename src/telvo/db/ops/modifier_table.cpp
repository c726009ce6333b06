/*
 * Turns an operator name into a type and a type into a new modifier object. The rows below are the
 * single source of the names; buildModifierTable copies them into a hash map that getModifierType
 * searches, while makeModifier works from a switch and needs no table. A lookup made before the
 * table is built gives MOD_UNKNOWN. A new operator needs an enum value, a row and a case: with a
 * row but no case its name would be recognized, yet makeModifier would return null.
 */
#include "telvo/db/ops/modifier_table.h"

#include <string>
#include <unordered_map>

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
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {
namespace modifiertable {
namespace {

struct ModifierRow {
    const char* name;
    ModifierType type;
};

constexpr ModifierRow kModifierRows[] = {
    {"$addToSet", MOD_ADD_TO_SET},  {"$bit", MOD_BIT},
    {"$currentDate", MOD_CURRENTDATE}, {"$inc", MOD_INC},
    {"$max", MOD_MAX},              {"$min", MOD_MIN},
    {"$mul", MOD_MUL},              {"$pop", MOD_POP},
    {"$pull", MOD_PULL},            {"$pullAll", MOD_PULL_ALL},
    {"$push", MOD_PUSH},            {"$pushAll", MOD_PUSH_ALL},
    {"$set", MOD_SET},              {"$setOnInsert", MOD_SET_ON_INSERT},
    {"$rename", MOD_RENAME},        {"$unset", MOD_UNSET},
};

using NameToType = std::unordered_map<std::string, ModifierType>;

// Built once and never freed, so that lookups during shutdown stay valid.
const NameToType* modifierTable = nullptr;

}  // namespace

Status buildModifierTable(InitializerContext*) {
    // A second call must not build another map, since the first is never freed and callers may be
    // reading it.
    if (modifierTable)
        return Status::OK();
    auto* table = new NameToType();
    // emplace keeps the first entry for a name, so a repeated name in the rows would be ignored
    // without an error.
    for (const ModifierRow& row : kModifierRows)
        table->emplace(row.name, row.type);
    // The pointer is set only after the map is filled, so it never refers to a half-built table.
    modifierTable = table;
    return Status::OK();
}

// Runs the build as a start-up step; the function stays separate so that it can also be called
// directly.
TELVO_INITIALIZER(ModifierTable)(InitializerContext* context) {
    return buildModifierTable(context);
}

ModifierType getModifierType(StringData name) {
    if (!modifierTable)
        return MOD_UNKNOWN;
    // The key is built from pointer and length, so the name needs no terminating zero byte.
    const auto found = modifierTable->find(std::string(name.rawData(), name.size()));
    return found == modifierTable->end() ? MOD_UNKNOWN : found->second;
}

ModifierInterface* makeModifier(ModifierType modType) {
    // Some operators share a class and differ only in the mode passed in: $inc and $mul, $max and
    // $min, $push and $pushAll, $set and $setOnInsert.
    switch (modType) {
        case MOD_ADD_TO_SET:
            return new ModifierAddToSet();
        case MOD_BIT:
            return new ModifierBit();
        case MOD_CURRENTDATE:
            return new ModifierCurrentDate();
        case MOD_INC:
            return new ModifierInc(ModifierInc::MODE_INC);
        case MOD_MAX:
            return new ModifierCompare(ModifierCompare::MAX);
        case MOD_MIN:
            return new ModifierCompare(ModifierCompare::MIN);
        case MOD_MUL:
            return new ModifierInc(ModifierInc::MODE_MUL);
        case MOD_POP:
            return new ModifierPop();
        case MOD_PULL:
            return new ModifierPull();
        case MOD_PULL_ALL:
            return new ModifierPullAll();
        case MOD_PUSH:
            return new ModifierPush(ModifierPush::PUSH_NORMAL);
        case MOD_PUSH_ALL:
            return new ModifierPush(ModifierPush::PUSH_ALL);
        case MOD_SET:
            return new ModifierSet(ModifierSet::SET_NORMAL);
        case MOD_SET_ON_INSERT:
            return new ModifierSet(ModifierSet::SET_ON_INSERT);
        case MOD_RENAME:
            return new ModifierRename();
        case MOD_UNSET:
            return new ModifierUnset();
        // Takes MOD_UNKNOWN as well as numbers outside the enumerators, such as 99 converted by a
        // caller, so the result must be checked for null.
        default:
            return nullptr;
    }
}

}  // namespace modifiertable
}  // namespace telvo
