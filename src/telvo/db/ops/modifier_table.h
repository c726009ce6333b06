// The modifier table: the name of every update operator mapped to its
// ModifierType, and the factory that makes a new, uninitialized modifier for
// a type. Whole-document replacement has no row: the driver makes it itself.
//
// The "ModifierTable" start-up initializer builds the table on the initial
// thread before any update is parsed; afterwards it is read only and safe
// from any thread. The numbering is shown in messages and must not change.
#pragma once

#include "telvo/db/ops/modifier_interface.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class InitializerContext;

namespace modifiertable {

// Alphabetical by name, except that "$rename" follows "$setOnInsert".
// Fixed to int, so that any number a caller converts is a value of the type
// and makeModifier can refuse it.
enum ModifierType : int {
    MOD_ADD_TO_SET = 0,
    MOD_BIT = 1,
    MOD_CURRENTDATE = 2,
    MOD_INC = 3,
    MOD_MAX = 4,
    MOD_MIN = 5,
    MOD_MUL = 6,
    MOD_POP = 7,
    MOD_PULL = 8,
    MOD_PULL_ALL = 9,
    MOD_PUSH = 10,
    MOD_PUSH_ALL = 11,
    MOD_SET = 12,
    MOD_SET_ON_INSERT = 13,
    MOD_RENAME = 14,
    MOD_UNSET = 15,
    MOD_UNKNOWN = 16
};

// The type of the exact, case-sensitive, whole operator name; MOD_UNKNOWN
// for any other name.
ModifierType getModifierType(StringData name);

// A new, uninitialized modifier that the caller owns and deletes; null for
// MOD_UNKNOWN and for any value outside the table.
ModifierInterface* makeModifier(ModifierType modType);

// The body of the "ModifierTable" initializer: fills the table once; a later
// call finds it built and changes nothing. context may be null.
Status buildModifierTable(InitializerContext* context);

}  // namespace modifiertable
}  // namespace telvo
