#include "telvo/db/ops/modifier_pull_all.h"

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

TEST(ModifierPullAllTest, RemovesEveryMemberEqualToAValue) {
    const std::vector<ApplyCase> cases = {
        {"{a: [1, 3]}", "{a: [1, 2, 3, 1]}", false, "{a: [2]}", "{$set: {a: [2]}}"},
        {"{a: [1]}", "{a: [1.0, NumberLong(1), 2]}", false, "{a: [2]}", "{$set: {a: [2]}}"},
        {"{a: [{x: 1}]}", "{a: [{x: 1}, {x: 1, y: 1}]}", false, "{a: [{x: 1, y: 1}]}",
         "{$set: {a: [{x: 1, y: 1}]}}"},
        {"{a: [[1, 2]]}", "{a: [[1, 2], [2, 1]]}", false, "{a: [[2, 1]]}", "{$set: {a: [[2, 1]]}}"},
        {"{a: []}", "{a: [1, 2]}", true, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: [5]}", "{a: [1, 2]}", true, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: [5]}", "{a: []}", true, "{a: []}", "{$set: {a: []}}"},
        {"{'a.b': [1]}", "{a: {b: [1, 2]}}", false, "{a: {b: [2]}}", "{$set: {'a.b': [2]}}"},
        {"{a: [1]}", "{}", true, "{}", "{$unset: {a: true}}"},
        {"{'a.c': [1]}", "{a: {b: 1}}", true, "{a: {b: 1}}", "{$unset: {'a.c': true}}"},
    };
    expectApplied<ModifierPullAll>(cases);
}

TEST(ModifierPullAllTest, RefusesANonArrayArgumentOrTarget) {
    const std::vector<FailureCase> cases = {
        {"{a: 1}", "{}", true, ErrorCode::BadValue,
         "$pullAll requires an array argument but was given a NumberInt32"},
        {"{a: {b: 1}}", "{}", true, ErrorCode::BadValue,
         "$pullAll requires an array argument but was given a Object"},
        {"{a: [1]}", "{_id: 1, a: 1}", false, ErrorCode::BadValue,
         "Can only apply $pullAll to an array. _id: 1 has the field a of non-array type "
         "NumberInt32"},
        {"{'a.b': [1]}", "{a: 5}", false, ErrorCode::PathNotViable, nullptr},
    };
    expectFailures<ModifierPullAll>(cases);
}

}  // namespace
}  // namespace telvo
