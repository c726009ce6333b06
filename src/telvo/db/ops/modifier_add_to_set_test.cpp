/*
 * Runs ModifierAddToSet through tables of JSON cases, one for updates that succeed and one for
 * refusals, and then takes one modifier over two documents in turn. The table rows go to shared
 * helpers, while the last test makes the init, prepare and apply calls itself, because it needs a
 * modifier that outlives both its update and its first document.
 */
#include "telvo/db/ops/modifier_add_to_set.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telvo/db/ops/array_modifier_test_support.h"

namespace telvo {
namespace {

using array_modifier_test::ApplyCase;
using array_modifier_test::FailureCase;
using array_modifier_test::expectApplied;
using array_modifier_test::expectFailures;


TEST(ModifierAddToSetTest, AddsOnlyMissingValuesAndLogsTheWholeArray) {
    // A row gives the argument, the document before, whether it is a no-op, the document after and
    // the log. No-ops have a log too, with the array unchanged. In {$each: [3, 1, 3, 4]} on [1],
    // the second 3 goes in init and the 1 in prepare, which leaves 3 and 4 to append. {$each: []}
    // creates an empty array where the field is missing but changes nothing in [1].
    const std::vector<ApplyCase> cases = {
        {"{a: 1}", "{a: [1, 2]}", true, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        {"{a: 1.0}", "{a: [1]}", true, "{a: [1]}", "{$set: {a: [1]}}"},
        {"{a: NumberLong(1)}", "{a: [1.0]}", true, "{a: [1.0]}", "{$set: {a: [1.0]}}"},
        {"{a: 3}", "{a: [1, 2]}", false, "{a: [1, 2, 3]}", "{$set: {a: [1, 2, 3]}}"},
        {"{a: {x: 1, y: 2}}", "{a: [{y: 2, x: 1}]}", false, "{a: [{y: 2, x: 1}, {x: 1, y: 2}]}",
         "{$set: {a: [{y: 2, x: 1}, {x: 1, y: 2}]}}"},
        {"{a: {x: 1, y: 2}}", "{a: [{x: 1, y: 2}]}", true, "{a: [{x: 1, y: 2}]}",
         "{$set: {a: [{x: 1, y: 2}]}}"},
        {"{a: [1, 2]}", "{a: [1, 2]}", false, "{a: [1, 2, [1, 2]]}",
         "{$set: {a: [1, 2, [1, 2]]}}"},
        {"{a: {$each: [3, 1, 3, 4]}}", "{a: [1]}", false, "{a: [1, 3, 4]}",
         "{$set: {a: [1, 3, 4]}}"},
        {"{a: {$each: [2, 2.0, 1]}}", "{}", false, "{a: [2, 1]}", "{$set: {a: [2, 1]}}"},
        {"{a: {$each: [1], b: 2}}", "{a: []}", false, "{a: [1]}", "{$set: {a: [1]}}"},
        {"{a: {$each: []}}", "{}", false, "{a: []}", "{$set: {a: []}}"},
        {"{a: {$each: []}}", "{a: [1]}", true, "{a: [1]}", "{$set: {a: [1]}}"},
        {"{'b.c': 5}", "{}", false, "{b: {c: [5]}}", "{$set: {'b.c': [5]}}"},
        {"{'a.c': 1}", "{a: {b: [1]}}", false, "{a: {b: [1], c: [1]}}", "{$set: {'a.c': [1]}}"},
        {"{'a.1': 7}", "{a: [[1], [2]]}", false, "{a: [[1], [2, 7]]}", "{$set: {'a.1': [2, 7]}}"},
    };
    expectApplied<ModifierAddToSet>(cases);
}

TEST(ModifierAddToSetTest, RefusesBadArgumentsAndNonArrayTargets) {
    // The flag is true where init refuses the argument, so the document plays no part, and false
    // where the argument is good and prepare refuses the document. {$each: [[{$x: 1}]]} shows that
    // names are checked at depth. A document without _id shows up as INVALID-MUTABLE-ELEMENT in
    // the message.
    const std::vector<FailureCase> cases = {
        {"{a: {$each: 5}}", "{}", true, ErrorCode::BadValue,
         "The argument to $each in $addToSet must be an array but it was of type NumberInt32"},
        {"{a: {b: 2, $each: [1]}}", "{}", true, ErrorCode::DollarPrefixedFieldName, nullptr},
        {"{a: {'x.y': 1}}", "{}", true, ErrorCode::DottedFieldName, nullptr},
        {"{a: {$each: [[{$x: 1}]]}}", "{}", true, ErrorCode::DollarPrefixedFieldName, nullptr},
        {"{'a.$.b.$': 1}", "{}", true, ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
        {"{a: 1}", "{_id: 1, a: 5}", false, ErrorCode::BadValue,
         "Cannot apply $addToSet to a non-array field. Field named 'a' has a non-array type "
         "NumberInt32 in the document _id: 1"},
        {"{a: 1}", "{a: 'x'}", false, ErrorCode::BadValue,
         "Cannot apply $addToSet to a non-array field. Field named 'a' has a non-array type "
         "String in the document INVALID-MUTABLE-ELEMENT"},
        {"{'a.b.c': 1}", "{a: {b: 1}}", false, ErrorCode::PathNotViable, nullptr},
    };
    expectFailures<ModifierAddToSet>(cases);
}

TEST(ModifierAddToSetTest, KeepsItsValuesAcrossDocuments) {
    ModifierAddToSet modifier;
    {
        // The update document goes away after init: the values are the modifier's own.
        const BSONObj update = fromjson("{a: {$each: [{x: 1}, 2]}}");
        ASSERT_TRUE(modifier.init(update.firstElement(), {}).isOK());
    }
    // The first document already holds 2 and gets only {x: 1}. The second has no array and must
    // get both values in argument order, which would fail if the selection made for the first were
    // still in force.
    const std::pair<const char*, const char*> docs[] = {{"{a: [2]}", "{a: [2, {x: 1}]}"},
                                                         {"{}", "{a: [{x: 1}, 2]}"}};
    for (const auto& [docJson, expected] : docs) {
        MutableDocument doc(fromjson(docJson));
        ModifierInterface::ExecInfo execInfo;
        // prepare runs again without a new init. It has to come before each apply, which works on
        // the document prepared last.
        ASSERT_TRUE(modifier.prepare(doc.root(), StringData(), &execInfo).isOK());
        ASSERT_TRUE(modifier.apply().isOK());
        // The second round passes only if the first apply added copies and left the modifier's own
        // values in place.
        EXPECT_EQ(doc.getObject().toString(), fromjson(expected).toString());
    }
}

}  // namespace
}  // namespace telvo
