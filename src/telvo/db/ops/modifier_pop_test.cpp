#include "telvo/db/ops/modifier_pop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/ops/array_modifier_test_support.h"

namespace telvo {
namespace {

using array_modifier_test::ApplyCase;
using array_modifier_test::FailureCase;
using array_modifier_test::expectApplied;
using array_modifier_test::expectFailures;

TEST(ModifierPopTest, RemovesTheLastOrFirstMemberAndLogsTheArrayOrAnUnset) {
    const std::vector<ApplyCase> cases = {
        {"{a: 1}", "{a: [1, 2, 3]}", false, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: -1}", "{a: [1, 2, 3]}", false, "{a: [2, 3]}", "{$set: {a: [2, 3]}}"},
        {"{a: 0}", "{a: [1, 2, 3]}", false, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: 'first'}", "{a: [1, 2, 3]}", false, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: NaN}", "{a: [1, 2, 3]}", false, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: -0.5}", "{a: [1, 2, 3]}", false, "{a: [2, 3]}", "{$set: {a: [2, 3]}}"},
        {"{a: NumberLong(-2)}", "{a: [1, 2, 3]}", false, "{a: [2, 3]}", "{$set: {a: [2, 3]}}"},
        {"{'b.a': 1}", "{b: {a: [1, 2]}}", false, "{b: {a: [1]}}", "{$set: {'b.a': [1]}}"},
        {"{a: 1}", "{a: []}", true, "{a: []}", "{$set: {a: []}}"},
        {"{a: 1}", "{}", true, "{}", "{$unset: {a: true}}"},
        {"{'a.c': 1}", "{a: {b: 1}}", true, "{a: {b: 1}}", "{$unset: {'a.c': true}}"},
        {"{'a.5': 1}", "{a: [1, 2]}", true, "{a: [1, 2]}", "{$unset: {'a.5': true}}"},
    };
    expectApplied<ModifierPop>(cases);
}

TEST(ModifierPopTest, RefusesANonArrayTargetAndAnUnreachablePath) {
    const std::vector<FailureCase> cases = {
        {"{a: 1}", "{_id: 1, a: 1}", false, ErrorCode::BadValue,
         "Can only $pop from arrays. {_id: 1} has the field 'a' of non-array type NumberInt32"},
        {"{a: 1}", "{a: 'x'}", false, ErrorCode::BadValue,
         "Can only $pop from arrays. {INVALID-MUTABLE-ELEMENT} has the field 'a' of non-array "
         "type String"},
        {"{'a.b': 1}", "{a: 5}", false, ErrorCode::PathNotViable, nullptr},
        {"{'a.$.b.$': 1}", "{}", true, ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
    };
    expectFailures<ModifierPop>(cases);
}

}  // namespace
}  // namespace telvo
