/*
 * Runs ModifierPull on small update and document pairs and checks the resulting document and log
 * entry, or the error. The helpers from array_modifier_test_support.h drive the modifier, so each
 * case is a row of data.
 */
#include "telvo/db/ops/modifier_pull.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/ops/array_modifier_test_support.h"

namespace telvo {
namespace {

using array_modifier_test::ApplyCase;
using array_modifier_test::expectApplied;
using array_modifier_test::expectFailures;

// A row holds the update, the document before, the expected no-op flag, the document after and the
// log entry. The flag is true when nothing is removed; an existing array is then still logged with
// $set, and a missing path with $unset.
TEST(ModifierPullTest, RemovesEqualOrMatchingMembers) {
    const std::vector<ApplyCase> cases = {
        // by value
        {"{a: 1}", "{a: [1, 2, 1, 3]}", false, "{a: [2, 3]}", "{$set: {a: [2, 3]}}"},
        {"{a: 1}", "{a: [1, 1.0, 2]}", false, "{a: [2]}", "{$set: {a: [2]}}"},
        {"{a: [1, 2]}", "{a: [[1, 2], 3]}", false, "{a: [3]}", "{$set: {a: [3]}}"},
        {"{a: 2}", "{a: [1]}", true, "{a: [1]}", "{$set: {a: [1]}}"},
        {"{a: 2}", "{a: []}", true, "{a: []}", "{$set: {a: []}}"},
        // a condition on the whole value
        {"{a: {$gte: 5}}", "{a: [1, 5, 10]}", false, "{a: [1]}", "{$set: {a: [1]}}"},
        {"{a: /^b/}", "{a: ['apple', 'banana']}", false, "{a: ['apple']}",
         "{$set: {a: ['apple']}}"},
        {"{a: {$in: [1, 'x']}}", "{a: ['x', 1, 2]}", false, "{a: [2]}", "{$set: {a: [2]}}"},
        // a query on the fields of embedded documents
        {"{a: {x: 1}}", "{a: [{x: 1, y: 2}, {x: 2}, 7]}", false, "{a: [{x: 2}, 7]}",
         "{$set: {a: [{x: 2}, 7]}}"},
        {"{a: {}}", "{a: [{x: 1}, 1, [2]]}", false, "{a: [1, [2]]}", "{$set: {a: [1, [2]]}}"},
        {"{a: {x: {$gt: 1}}}", "{a: [{x: 1}, {x: 3}]}", false, "{a: [{x: 1}]}",
         "{$set: {a: [{x: 1}]}}"},
        // nested paths and missing fields
        {"{'a.b': 1}", "{a: {b: [1, 2]}}", false, "{a: {b: [2]}}", "{$set: {'a.b': [2]}}"},
        {"{a: 1}", "{}", true, "{}", "{$unset: {a: true}}"},
        {"{'a.c': 1}", "{a: {b: 1}}", true, "{a: {b: 1}}", "{$unset: {'a.c': true}}"},
    };
    expectApplied<ModifierPull>(cases);
}

// The flag is true for conditions refused while the update is parsed, false for errors that depend
// on the document. In the last row the scalar 5 blocks the way to 'a.b', which gives PathNotViable
// instead of BadValue.
TEST(ModifierPullTest, RefusesAnUnparsableConditionAndANonArrayTarget) {
    expectFailures<ModifierPull>({
        {"{a: {$gt: 1, $foo: 2}}", "{}", true, ErrorCode::BadValue, nullptr},
        {"{a: {x: {$foo: 2}}}", "{}", true, ErrorCode::BadValue, nullptr},
        {"{a: 1}", "{a: 5}", false, ErrorCode::BadValue, "Cannot apply $pull to a non-array value"},
        {"{'a.b': 1}", "{a: 5}", false, ErrorCode::PathNotViable, nullptr},
    });
}

}  // namespace
}  // namespace telvo
