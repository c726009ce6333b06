/*
 * Runs the modifier over small JSON documents and checks the stored value, the log entry and the
 * no-op flag for both modes, then the errors for bad paths. The expectations come from the shared
 * test support, which compares documents byte for byte.
 */
#include "telvo/db/ops/modifier_compare.h"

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

constexpr ModifierCompare::ModifierCompareMode MAX = ModifierCompare::MAX;
constexpr ModifierCompare::ModifierCompareMode MIN = ModifierCompare::MIN;

TEST(ModifierCompareTest, StoresTheArgumentOnlyPastTheCurrentValue) {
    // One run: the argument, the document it meets, and what must come out. expectedLog is filled
    // in for no-ops too, where it carries the value the field already had.
    struct Case {
        ModifierCompare::ModifierCompareMode mode;
        const char* modExpr;
        const char* input;
        const char* expectedDoc;
        const char* expectedLog;
        bool noOp;
    };
    const Case cases[] = {
        {MAX, "{a: 10}", "{a: 5}", "{a: 10}", "{$set: {a: 10}}", false},
        {MAX, "{a: 10}", "{a: 15}", "{a: 15}", "{$set: {a: 15}}", true},
        // Equal across number types: the field keeps its double.
        {MAX, "{a: 10}", "{a: 10.0}", "{a: 10.0}", "{$set: {a: 10.0}}", true},
        {MIN, "{a: 10}", "{a: 15}", "{a: 10}", "{$set: {a: 10}}", false},
        {MIN, "{a: 10}", "{a: 5}", "{a: 5}", "{$set: {a: 5}}", true},
        // Strings sort above numbers, null below them.
        {MAX, "{a: 'abc'}", "{a: 5}", "{a: 'abc'}", "{$set: {a: 'abc'}}", false},
        {MIN, "{a: null}", "{a: 5}", "{a: null}", "{$set: {a: null}}", false},
        {MAX, "{a: 1}", "{b: 1}", "{b: 1, a: 1}", "{$set: {a: 1}}", false},
        {MIN, "{'a.b': NumberLong(3)}", "{a: {b: 4.5}}", "{a: {b: NumberLong(3)}}",
         "{$set: {'a.b': NumberLong(3)}}", false},
    };
    for (const Case& c : cases) {
        // A fresh modifier for each case, so no prepared state carries over from the case before.
        ModifierCompare modifier(c.mode);
        expectApplied(modifier, c.modExpr, c.input, c.expectedDoc, c.expectedLog, c.noOp);
    }
}

TEST(ModifierCompareTest, CommonPathFailures) {
    // The mode has no part in these failures, since path parsing and path lookup come before the
    // comparison.
    ModifierCompare emptyPath(MAX);
    expectInitFails(emptyPath, "{'': 1}", ErrorCode::EmptyFieldName,
                    "An empty update path is not valid.");
    ModifierCompare twoPositionals(MIN);
    expectInitFails(twoPositionals, "{'a.$.b.$': 1}", ErrorCode::BadValue,
                    "Too many positional (i.e. '$') elements found in path 'a.$.b.$'");
    // The string in a cannot hold a field b, so prepare fails and the document must stay
    // unchanged.
    ModifierCompare blocked(MAX);
    expectPrepareFails(blocked, "{'a.b': 1}", "{a: 'x'}", ErrorCode::PathNotViable,
                       "cannot use the part (a of a.b) to traverse the element ({a: \"x\"})");
}

}  // namespace
}  // namespace telvo
