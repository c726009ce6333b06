/*
 * Tests ModifierBit in the order of its life: arguments init must refuse, operations that change a
 * document and its log, and fields prepare must refuse. Each test is a table whose rows go to
 * shared helpers, with the full message spelled out for failures.
 */
#include "telvo/db/ops/modifier_bit.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_expect_test_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

using modifier_test::expectApplied;
using modifier_test::expectInitFails;
using modifier_test::expectPrepareFails;

TEST(ModifierBitTest, InitRefusesBadArguments) {
    struct Case {
        const char* modExpr;
        const char* reason;
    };
    // {and: 1, andx: 1} shows that init reads past a good operation and that a name must match in
    // full, not by its start. The array row shows that only a document will do.
    const Case cases[] = {
        {"{a: 5}",
         "The $bit modifier is not compatible with a NumberInt32. You must pass in an embedded "
         "document: {$bit: {field: {and/or/xor: #}}"},
        {"{a: [1]}",
         "The $bit modifier is not compatible with a Array. You must pass in an embedded "
         "document: {$bit: {field: {and/or/xor: #}}"},
        {"{a: {AND: 1}}",
         "The $bit modifier only supports 'and', 'or', and 'xor', not 'AND' which is an unknown "
         "operator: {AND: 1}"},
        {"{a: {and: 1, andx: 1}}",
         "The $bit modifier only supports 'and', 'or', and 'xor', not 'andx' which is an unknown "
         "operator: {andx: 1}"},
        {"{a: {and: 1.0}}",
         "The $bit modifier field must be an Integer(32/64 bit); a 'NumberDouble' is not "
         "supported here: {and: 1.0}"},
        {"{a: {xor: '1'}}",
         "The $bit modifier field must be an Integer(32/64 bit); a 'String' is not supported "
         "here: {xor: \"1\"}"},
    };
    for (const Case& c : cases) {
        // Each row gets its own modifier, because init adds to the operation list and a shared one
        // would carry operations from row to row.
        ModifierBit modifier;
        expectInitFails(modifier, c.modExpr, ErrorCode::BadValue, c.reason);
    }
}

TEST(ModifierBitTest, AppliesAndOrXorInOrder) {
    struct Case {
        const char* modExpr;
        const char* input;
        const char* expectedDoc;
        const char* expectedLog;
        bool noOp;
    };
    // In binary, 3 and 5 is 011 and 101, which gives 001, and 3 xor 6 is 011 and 110, which gives
    // 101. In the row with -1, widening gives 64 one bits and the operand keeps the low 32 of
    // them, hence 4294967295. The rows with an empty argument run no operation: a missing field
    // becomes 0 and 9 stays 9. The last column is true where the existing field keeps its value.
    const Case cases[] = {
        {"{a: {and: 5}}", "{a: 3}", "{a: 1}", "{$set: {a: 1}}", false},
        {"{a: {or: NumberLong(8)}}", "{a: 1}", "{a: NumberLong(9)}",
         "{$set: {a: NumberLong(9)}}", false},
        {"{a: {xor: 6}}", "{a: 3}", "{a: 5}", "{$set: {a: 5}}", false},
        {"{a: {and: 1, or: 6}}", "{a: 3}", "{a: 7}", "{$set: {a: 7}}", false},
        {"{a: {or: 1, or: 2}}", "{a: 0}", "{a: 3}", "{$set: {a: 3}}", false},
        // A negative 32-bit value is sign-extended against a 64-bit operand.
        {"{a: {and: NumberLong(4294967295)}}", "{a: -1}", "{a: NumberLong(4294967295)}",
         "{$set: {a: NumberLong(4294967295)}}", false},
        {"{a: {xor: 0}}", "{a: 3}", "{a: 3}", "{$set: {a: 3}}", true},
        {"{a: {xor: NumberLong(0)}}", "{a: NumberLong(3)}", "{a: NumberLong(3)}",
         "{$set: {a: NumberLong(3)}}", true},
        {"{a: {and: 1}}", "{}", "{a: 0}", "{$set: {a: 0}}", false},
        {"{'a.b': {or: 5}}", "{a: {}}", "{a: {b: 5}}", "{$set: {'a.b': 5}}", false},
        {"{a: {}}", "{}", "{a: 0}", "{$set: {a: 0}}", false},
        {"{a: {}}", "{a: 9}", "{a: 9}", "{$set: {a: 9}}", true},
    };
    for (const Case& c : cases) {
        ModifierBit modifier;
        expectApplied(modifier, c.modExpr, c.input, c.expectedDoc, c.expectedLog, c.noOp);
    }
}

TEST(ModifierBitTest, PrepareRefusesANonIntegralField) {
    struct Case {
        const char* input;
        const char* reason;
    };
    // The first row has an _id, which the message quotes; the second has none and gets the
    // placeholder text. The double row shows that a whole value does not make up for a type that
    // is not an integer.
    const Case cases[] = {
        {"{_id: 1, a: 1.0}",
         "Cannot apply $bit to a value of non-integral type._id: 1 has the field a of "
         "non-integer type NumberDouble"},
        {"{a: 'x'}",
         "Cannot apply $bit to a value of non-integral type.INVALID-MUTABLE-ELEMENT has the "
         "field a of non-integer type String"},
    };
    for (const Case& c : cases) {
        ModifierBit modifier;
        // The argument is a valid one, so init accepts it and the refusal comes from the field's
        // type in prepare.
        expectPrepareFails(modifier, "{a: {and: 1}}", c.input, ErrorCode::BadValue, c.reason);
    }
}

}  // namespace
}  // namespace telvo
