/*
 * Covers the modifier in the order it is driven: arguments and paths refused by init, the
 * positional flag, results and log entries by number type, failures in prepare, and reuse over
 * several documents. Most tests are tables run through the shared expectations. Those compare
 * bytes, so an expected 5, 5.0 and NumberLong(5) are three different results.
 */
#include "telvo/db/ops/modifier_inc.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/field_ref.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_expect_test_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

using modifier_test::expectApplied;
using modifier_test::expectInitFails;
using modifier_test::expectPrepareFails;
using modifier_test::initModifier;
using modifier_test::ModifierRun;
using modifier_test::runModifier;

constexpr ModifierInc::ModifierIncMode INC = ModifierInc::MODE_INC;
constexpr ModifierInc::ModifierIncMode MUL = ModifierInc::MODE_MUL;

TEST(ModifierIncTest, InitRefusesBadArgumentsAndPaths) {
    struct Case {
        ModifierInc::ModifierIncMode mode;
        const char* modExpr;
        ErrorCode::Error code;
        const char* reason;
    };
    // The argument cases use both modes but expect the same text, since init does not name the
    // operator. The path cases fail earlier, while the target is parsed, although their argument
    // is a valid number.
    const Case cases[] = {
        {INC, "{a: '1'}", ErrorCode::BadValue,
         "Cannot increment with non-numeric argument: {a: \"1\"}"},
        {MUL, "{a: true}", ErrorCode::BadValue,
         "Cannot increment with non-numeric argument: {a: true}"},
        {INC, "{'a.$.b.$': 1}", ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
        {INC, "{'a..b': 1}", ErrorCode::EmptyFieldName,
         "The update path 'a..b' contains an empty field name, which is not allowed."},
    };
    for (const Case& c : cases) {
        ModifierInc modifier(c.mode);
        expectInitFails(modifier, c.modExpr, c.code, c.reason);
    }
}

TEST(ModifierIncTest, InitReportsThePositionalPart) {
    const BSONObj positionalExpr = fromjson("{'a.$.b': 1}");
    const BSONObj plainExpr = fromjson("{'a.b': 1}");
    // Shared by both inits on purpose: it is true after the first, so the second check shows that
    // init clears the flag for a plain path and does not merely leave it alone.
    bool positional = false;
    ModifierInc positionalInc;
    ASSERT_TRUE(initModifier(positionalInc, positionalExpr, &positional).isOK());
    EXPECT_TRUE(positional);
    ModifierInc plainInc;
    ASSERT_TRUE(initModifier(plainInc, plainExpr, &positional).isOK());
    EXPECT_FALSE(positional);
}

TEST(ModifierIncTest, AppliesAndLogsByNumberType) {
    struct Case {
        ModifierInc::ModifierIncMode mode;
        const char* modExpr;
        const char* input;
        // The array index that the query matched, as text; it replaces the $ in the path. Empty
        // means that there was no match.
        const char* matchedField;
        const char* expectedDoc;
        const char* expectedLog;
        bool noOp;
    };
    // Some results worth tracing: 'a.$' with match 1 turns the second element from 2 into 3 and is
    // logged as a.1. 'a.3' on a one-element array fills indexes 1 and 2 with null. 65536 times
    // 65536 is 4294967296, beyond 32 bits, so it widens. -2.0 on a missing field gives -0.0, which
    // differs in bytes from 0.0.
    const Case cases[] = {
        // A 32-bit sum that does not fit widens to NumberLong.
        {INC, "{a: 1}", "{_id: 1, a: NumberInt(2147483647)}", "",
         "{_id: 1, a: NumberLong(2147483648)}", "{$set: {a: NumberLong(2147483648)}}", false},
        {INC, "{a: -1}", "{a: NumberInt(-2147483648)}", "", "{a: NumberLong(-2147483649)}",
         "{$set: {a: NumberLong(-2147483649)}}", false},
        {INC, "{a: 2}", "{a: NumberLong(5)}", "", "{a: NumberLong(7)}",
         "{$set: {a: NumberLong(7)}}", false},
        {INC, "{a: 0}", "{a: 5}", "", "{a: 5}", "{$set: {a: 5}}", true},
        // Same value, other type: not a no-op.
        {INC, "{a: NumberLong(0)}", "{a: 5}", "", "{a: NumberLong(5)}",
         "{$set: {a: NumberLong(5)}}", false},
        {INC, "{a: 0.0}", "{a: 5}", "", "{a: 5.0}", "{$set: {a: 5.0}}", false},
        {INC, "{a: 1}", "{a: 1.5}", "", "{a: 2.5}", "{$set: {a: 2.5}}", false},
        {INC, "{a: 5}", "{}", "", "{a: 5}", "{$set: {a: 5}}", false},
        {INC, "{'b.c': 2}", "{_id: 1}", "", "{_id: 1, b: {c: 2}}", "{$set: {'b.c': 2}}", false},
        {INC, "{'a.$': 1}", "{a: [1, 2]}", "1", "{a: [1, 3]}", "{$set: {'a.1': 3}}", false},
        {INC, "{'a.3': 1}", "{a: [1]}", "", "{a: [1, null, null, 1]}", "{$set: {'a.3': 1}}",
         false},
        {MUL, "{a: 5}", "{}", "", "{a: 0}", "{$set: {a: 0}}", false},
        {MUL, "{a: NumberLong(3)}", "{}", "", "{a: NumberLong(0)}",
         "{$set: {a: NumberLong(0)}}", false},
        {MUL, "{a: -2.0}", "{}", "", "{a: -0.0}", "{$set: {a: -0.0}}", false},
        {MUL, "{a: 2.5}", "{a: 4}", "", "{a: 10.0}", "{$set: {a: 10.0}}", false},
        {MUL, "{a: 65536}", "{a: 65536}", "", "{a: NumberLong(4294967296)}",
         "{$set: {a: NumberLong(4294967296)}}", false},
        {MUL, "{a: 1}", "{a: 5}", "", "{a: 5}", "{$set: {a: 5}}", true},
    };
    for (const Case& c : cases) {
        // Built anew for each case; reuse of one modifier has its own test at the end.
        ModifierInc modifier(c.mode);
        expectApplied(modifier, c.modExpr, c.input, c.expectedDoc, c.expectedLog, c.noOp,
                      c.matchedField);
    }
}

TEST(ModifierIncTest, PrepareFailuresLeaveTheDocumentUntouched) {
    struct Case {
        ModifierInc::ModifierIncMode mode;
        const char* modExpr;
        const char* input;
        ErrorCode::Error code;
        const char* reason;
    };
    // The first two step just past the ends of the 64-bit range, one by adding 1 to the maximum
    // and one by doubling the minimum. Next come fields that are not numbers, where null counts as
    // present and not as missing. A document without _id shows the invalid-element text in its
    // place. The last two fail while the path is located, before any arithmetic.
    const Case cases[] = {
        {INC, "{a: 1}", "{_id: 1, a: NumberLong(9223372036854775807)}", ErrorCode::BadValue,
         "Failed to apply $inc operations to current value ((NumberLong)9223372036854775807) "
         "for document {_id: 1}"},
        {MUL, "{a: 2}", "{_id: 1, a: NumberLong(-9223372036854775808)}", ErrorCode::BadValue,
         "Failed to apply $inc operations to current value ((NumberLong)-9223372036854775808) "
         "for document {_id: 1}"},
        {INC, "{a: 1}", "{_id: 1, a: '1'}", ErrorCode::BadValue,
         "Cannot apply $inc to a value of non-numeric type. {_id: 1} has the field 'a' of "
         "non-numeric type String"},
        {MUL, "{a: 1}", "{a: null}", ErrorCode::BadValue,
         "Cannot apply $mul to a value of non-numeric type. {INVALID-MUTABLE-ELEMENT} has the "
         "field 'a' of non-numeric type NULL"},
        {INC, "{'a.$': 1}", "{a: [1]}", ErrorCode::BadValue,
         "The positional operator did not find the match needed from the query. Unexpanded "
         "update: a.$"},
        {INC, "{'a.b': 1}", "{a: 5}", ErrorCode::PathNotViable,
         "cannot use the part (a of a.b) to traverse the element ({a: 5})"},
    };
    for (const Case& c : cases) {
        ModifierInc modifier(c.mode);
        // Beyond code and reason, this compares the document with its input, so a prepare that
        // created part of the path before failing would be caught.
        expectPrepareFails(modifier, c.modExpr, c.input, c.code, c.reason);
    }
}

TEST(ModifierIncTest, EachPrepareWorksOnItsOwnDocument) {
    // Declared before the modifier and kept through both runs, as initModifier requires.
    const BSONObj modExpr = fromjson("{'a.$': 1}");
    ModifierInc modifier;
    ASSERT_TRUE(initModifier(modifier, modExpr).isOK());
    // One init serves two runs with different matches. The first must raise index 0 from 1 to 2,
    // the second index 1 from 2 to 3.
    const ModifierRun first = runModifier(modifier, fromjson("{a: [1, 2]}"), "0");
    const ModifierRun second = runModifier(modifier, fromjson("{a: [1, 2]}"), "1");
    EXPECT_TRUE(first.result.binaryEqual(fromjson("{a: [2, 2]}"))) << first.result.toString();
    // A match or result kept from the first run would show here, as a change at index 0 or a 2 in
    // place of the 3.
    EXPECT_TRUE(second.result.binaryEqual(fromjson("{a: [1, 3]}"))) << second.result.toString();
}

}  // namespace
}  // namespace telvo
