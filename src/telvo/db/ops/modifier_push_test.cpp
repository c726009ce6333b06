/*
 * Exercises ModifierPush from parsing to log entry, mostly through tables of JSON cases. The
 * helpers expectApplied and expectFailures build a modifier of the given mode for the rows, while
 * the tests on positional paths, the positional flag and reuse drive a modifier by hand. Failures
 * are split by the stage that reports them: init for malformed updates, prepare for documents that
 * do not fit.
 */
#include "telvo/db/ops/modifier_push.h"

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
using modifier_test::ModifierRun;
using modifier_test::runModifier;

// A row holds the update, the document before, the no-op flag, the document after and the log
// entry. The flag is false throughout, even for an empty $each that changes nothing and logs {}.
// The $set paths show which way log went: 'a.2' for a member appended to a non-empty array, 'a'
// for a whole array.
TEST(ModifierPushTest, AppliesAndLogsEachForm) {
    const std::vector<ApplyCase> cases = {
        // one value: appended ones are logged by position, others whole
        {"{a: 3}", "{a: [1, 2]}", false, "{a: [1, 2, 3]}", "{$set: {'a.2': 3}}"},
        {"{a: 3}", "{}", false, "{a: [3]}", "{$set: {a: [3]}}"},
        {"{a: 3}", "{a: []}", false, "{a: [3]}", "{$set: {a: [3]}}"},
        {"{a: [3, 4]}", "{a: [1, 2]}", false, "{a: [1, 2, [3, 4]]}", "{$set: {'a.2': [3, 4]}}"},
        {"{a: {x: 1}}", "{a: [0]}", false, "{a: [0, {x: 1}]}", "{$set: {'a.1': {x: 1}}}"},
        // nested paths, created or existing
        {"{'a.b': 1}", "{}", false, "{a: {b: [1]}}", "{$set: {'a.b': [1]}}"},
        {"{'a.b': 1}", "{a: {c: 2}}", false, "{a: {c: 2, b: [1]}}", "{$set: {'a.b': [1]}}"},
        {"{'a.1.b': 5}", "{a: [{}, {b: [4]}]}", false, "{a: [{}, {b: [4, 5]}]}",
         "{$set: {'a.1.b.1': 5}}"},
        {"{'a.2': 5}", "{a: [0]}", false, "{a: [0, null, [5]]}", "{$set: {'a.2': [5]}}"},
        // $each and $position
        {"{a: {$each: [3, 4]}}", "{a: [1, 2]}", false, "{a: [1, 2, 3, 4]}",
         "{$set: {'a.2': 3, 'a.3': 4}}"},
        {"{a: {$each: [3, 4], $position: 1}}", "{a: [1, 2]}", false, "{a: [1, 3, 4, 2]}",
         "{$set: {a: [1, 3, 4, 2]}}"},
        {"{a: {$each: [3, 4], $position: 0}}", "{a: [1, 2]}", false, "{a: [3, 4, 1, 2]}",
         "{$set: {a: [3, 4, 1, 2]}}"},
        {"{a: {$each: [3, 4], $position: 5}}", "{a: [1, 2]}", false, "{a: [1, 2, 3, 4]}",
         "{$set: {'a.2': 3, 'a.3': 4}}"},
        {"{a: {$each: [3], $position: 2}}", "{}", false, "{a: [3]}", "{$set: {a: [3]}}"},
        {"{a: {$each: []}}", "{a: [1]}", false, "{a: [1]}", "{}"},
        // $sort by whole value and by field
        {"{a: {$each: [3], $sort: 1}}", "{a: [5, 1, 4]}", false, "{a: [1, 3, 4, 5]}",
         "{$set: {a: [1, 3, 4, 5]}}"},
        {"{a: {$each: [3], $sort: -1}}", "{a: [5, 1, 4]}", false, "{a: [5, 4, 3, 1]}",
         "{$set: {a: [5, 4, 3, 1]}}"},
        {"{a: {$each: [2.5], $sort: NumberLong(1)}}", "{a: ['x', 3, 1]}", false,
         "{a: [1, 2.5, 3, 'x']}", "{$set: {a: [1, 2.5, 3, 'x']}}"},
        {"{a: {$each: [{s: 1}], $sort: {s: 1}}}", "{a: [{s: 2}, 5]}", false,
         "{a: [5, {s: 1}, {s: 2}]}", "{$set: {a: [5, {s: 1}, {s: 2}]}}"},
        {"{a: {$each: [{s: {t: 1}}], $sort: {'s.t': -1}}}", "{a: [{s: {t: 2}}, {s: {t: 0}}]}",
         false, "{a: [{s: {t: 2}}, {s: {t: 1}}, {s: {t: 0}}]}",
         "{$set: {a: [{s: {t: 2}}, {s: {t: 1}}, {s: {t: 0}}]}}"},
        // $slice: first, last, none, more than there are
        {"{a: {$each: [4], $slice: 2}}", "{a: [1, 2, 3]}", false, "{a: [1, 2]}",
         "{$set: {a: [1, 2]}}"},
        {"{a: {$each: [4], $slice: -2}}", "{a: [1, 2, 3]}", false, "{a: [3, 4]}",
         "{$set: {a: [3, 4]}}"},
        {"{a: {$each: [4], $slice: 0}}", "{a: [1, 2, 3]}", false, "{a: []}", "{$set: {a: []}}"},
        {"{a: {$each: [4], $slice: 10}}", "{a: [1, 2, 3]}", false, "{a: [1, 2, 3, 4]}",
         "{$set: {a: [1, 2, 3, 4]}}"},
        {"{a: {$each: [], $slice: 0}}", "{a: [1]}", false, "{a: []}", "{$set: {a: []}}"},
        // sort before slice, whatever the clause order
        {"{a: {$slice: -2, $sort: {s: 1}, $each: [{s: 2}]}}", "{a: [{s: 3}, {s: 1}]}", false,
         "{a: [{s: 2}, {s: 3}]}", "{$set: {a: [{s: 2}, {s: 3}]}}"},
        {"{a: {$each: [{s: 2}], $sort: {s: -1}, $slice: 2}}", "{a: [{s: 3}, {s: 1}]}", false,
         "{a: [{s: 3}, {s: 2}]}", "{$set: {a: [{s: 3}, {s: 2}]}}"},
        // $slice beyond the 64-bit range keeps every member from either end
        {"{a: {$each: [4], $slice: 1e30}}", "{a: [1, 2, 3]}", false, "{a: [1, 2, 3, 4]}",
         "{$set: {a: [1, 2, 3, 4]}}"},
        {"{a: {$each: [4], $slice: -1e30}}", "{a: [1, 2, 3]}", false, "{a: [1, 2, 3, 4]}",
         "{$set: {a: [1, 2, 3, 4]}}"},
        {"{a: {$each: [4], $slice: NumberLong(-9223372036854775808)}}", "{a: [1, 2, 3]}", false,
         "{a: [1, 2, 3, 4]}", "{$set: {a: [1, 2, 3, 4]}}"},
    };
    // Some rows above depend on comparison rules. Numbers sort before strings, so 'x' ends up
    // last, and 2.5 falls between 1 and 3 despite the different numeric types. When sorting by s,
    // the plain 5 has no such field, counts as null and so comes before {s: 1}. Pushing to 'a.2'
    // of a one-member array first pads index 1 with null.
    expectApplied<ModifierPush>(cases, ModifierPush::PUSH_NORMAL);
}

// The same array under $push would be added as a single nested member. The second row starts from
// a missing field, so the log holds the whole array instead of one entry per member.
TEST(ModifierPushTest, PushAllAppendsTheMembersOfItsArgument) {
    expectApplied<ModifierPush>(
        {
            {"{a: [1, 2]}", "{a: [0]}", false, "{a: [0, 1, 2]}", "{$set: {'a.1': 1, 'a.2': 2}}"},
            {"{a: [1, 2]}", "{}", false, "{a: [1, 2]}", "{$set: {a: [1, 2]}}"},
        },
        ModifierPush::PUSH_ALL);
}

TEST(ModifierPushTest, SubstitutesTheMatchedPositionAndRefusesAnUnmatchedOne) {
    // Kept in a named variable because a modifier holds views into its update document, which has
    // to outlive both modifiers here.
    const BSONObj update = fromjson("{'a.$.b': 1}");
    ModifierPush matched;
    ASSERT_TRUE(matched.init(update.firstElement(), {}).isOK());
    // The last argument is the matched array position, which takes the place of '$' and turns the
    // path into 'a.1.b'.
    const ModifierRun run = runModifier(matched, fromjson("{a: [{b: [0]}, {b: []}]}"), "1");
    ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
    EXPECT_EQ(run.result.toString(), fromjson("{a: [{b: [0]}, {b: [1]}]}").toString());
    // The array at 'a.1.b' was empty before the push, so it is logged whole and not as 'a.1.b.0'.
    EXPECT_EQ(run.logEntry.toString(), fromjson("{$set: {'a.1.b': [1]}}").toString());

    ModifierPush unmatched;
    ASSERT_TRUE(unmatched.init(update.firstElement(), {}).isOK());
    // No matched position is given this time. init has accepted the path, since a match is known
    // only per document, so the error comes from prepare.
    const ModifierRun failed = runModifier(unmatched, fromjson("{a: [{b: []}]}"));
    EXPECT_EQ(failed.prepareStatus.code(), ErrorCode::BadValue);
    EXPECT_EQ(failed.prepareStatus.reason(),
              "The positional operator did not find the match needed from the query. "
              "Unexpanded update: a.$.b");
}

TEST(ModifierPushTest, ReportsThePositionalFlagFromInit) {
    const BSONObj positionalUpdate = fromjson("{'a.$.b': 1}");
    const BSONObj plainUpdate = fromjson("{'a.b': 1}");
    // Shared by both modifiers on purpose: the first init leaves it true, so the final check
    // proves that init also writes false for a plain path.
    bool positional = false;
    ModifierPush first;
    ASSERT_TRUE(first.init(positionalUpdate.firstElement(), {}, &positional).isOK());
    EXPECT_TRUE(positional);
    ModifierPush second;
    ASSERT_TRUE(second.init(plainUpdate.firstElement(), {}, &positional).isOK());
    EXPECT_FALSE(positional);
}

// In these rows the flag is true, meaning that init must fail, and the empty document plays no
// part.
TEST(ModifierPushTest, RefusesMalformedArgumentsInInit) {
    // Several rows probe boundaries. In {x: 1, $each: [2]} the array is found although it comes
    // second, so the complaint is about x. NaN is reported as fractional. For $position, 1e19 is
    // above 2^63 and too large, whereas 2^63 itself gets the message for non-positive values. The
    // sort field '' has no parts at all, while 'a..b' has three with an empty one in the middle,
    // hence two different messages.
    const std::vector<FailureCase> cases = {
        {"{'a.$.b.$': 1}", "{}", true, ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
        {"{'a..b': 1}", "{}", true, ErrorCode::EmptyFieldName,
         "The update path 'a..b' contains an empty field name, which is not allowed."},
        {"{a: {$each: 1}}", "{}", true, ErrorCode::BadValue,
         "The argument to $each in $push must be an array but it was of type NumberInt32"},
        {"{a: {$each: [1], $each: [2]}}", "{}", true, ErrorCode::BadValue,
         "Only one $each clause is supported."},
        {"{a: {x: 1, $each: [2]}}", "{}", true, ErrorCode::BadValue,
         "Unrecognized clause in $push: x"},
        {"{a: {$each: [1], $slice: 1, $slice: 2}}", "{}", true, ErrorCode::BadValue,
         "Only one $slice clause is supported."},
        {"{a: {$each: [1], $sort: 1, $sort: 1}}", "{}", true, ErrorCode::BadValue,
         "Only one $sort clause is supported."},
        {"{a: {$each: [1], $position: 1, $position: 1}}", "{}", true, ErrorCode::BadValue,
         "Only one $position clause is supported."},
        {"{a: {$each: [1], $slice: 'x'}}", "{}", true, ErrorCode::BadValue,
         "The value for $slice must be a numeric value not a String"},
        {"{a: {$each: [1], $slice: 1.5}}", "{}", true, ErrorCode::BadValue,
         "The $slice value in $push cannot be fractional"},
        {"{a: {$each: [1], $slice: NaN}}", "{}", true, ErrorCode::BadValue,
         "The $slice value in $push cannot be fractional"},
        {"{a: {$each: [1], $position: 'x'}}", "{}", true, ErrorCode::BadValue,
         "The value for $position must be a positive numeric value not a String"},
        {"{a: {$each: [1], $position: 1.5}}", "{}", true, ErrorCode::BadValue,
         "The $position value in $push cannot be fractional"},
        {"{a: {$each: [1], $position: -1}}", "{}", true, ErrorCode::BadValue,
         "The $position value in $push must be positive."},
        {"{a: {$each: [1], $position: 1e19}}", "{}", true, ErrorCode::BadValue,
         "The $position value in $push is too large a number."},
        {"{a: {$each: [1], $position: -1e19}}", "{}", true, ErrorCode::BadValue,
         "The $position value in $push is too small a number."},
        {"{a: {$each: [1], $position: 9223372036854775808.0}}", "{}", true, ErrorCode::BadValue,
         "The $position value in $push must be positive."},
        {"{a: {$each: [1], $sort: 2}}", "{}", true, ErrorCode::BadValue,
         "The $sort element value must be either 1 or -1"},
        {"{a: {$each: [1], $sort: {s: 0.5}}}", "{}", true, ErrorCode::BadValue,
         "The $sort element value must be either 1 or -1"},
        {"{a: {$each: [1], $sort: {}}}", "{}", true, ErrorCode::BadValue,
         "The $sort pattern is empty when it should be a set of fields."},
        {"{a: {$each: [1], $sort: {'': 1}}}", "{}", true, ErrorCode::BadValue,
         "The $sort field cannot be empty"},
        {"{a: {$each: [1], $sort: {'a..b': 1}}}", "{}", true, ErrorCode::BadValue,
         "The $sort field is a dotted field but has an empty part: a..b"},
        {"{a: {$each: [1], $sort: 'x'}}", "{}", true, ErrorCode::BadValue,
         "The $sort is invalid: use 1/-1 to sort the whole element, or {field:1/-1} to sort "
         "embedded fields"},
    };
    expectFailures<ModifierPush>(cases, ModifierPush::PUSH_NORMAL);
    // $pushAll takes nothing but an array. The mode is checked before any search for $each, so
    // every embedded document gets the same refusal.
    expectFailures<ModifierPush>(
        {
            {"{a: 1}", "{}", true, ErrorCode::BadValue,
             "$pushAll requires an array of values but was given an NumberInt32"},
            {"{a: {b: 1}}", "{}", true, ErrorCode::BadValue,
             "$pushAll requires an array of values but was given an embedded document."},
        },
        ModifierPush::PUSH_ALL);
}

// Here the flag is false: the updates are well formed and init accepts them, but prepare refuses
// the document.
TEST(ModifierPushTest, RefusesATargetThatIsNoArrayInPrepare) {
    // The message quotes the document's _id. The second document has none, so the text of an
    // invalid element appears in its place. In the last row the path is blocked at the scalar a,
    // so the lookup fails before the array check is reached and returns its own code.
    const std::vector<FailureCase> cases = {
        {"{a: 2}", "{_id: 1, a: 1}", false, ErrorCode::BadValue,
         "The field 'a' must be an array but is of type NumberInt32 in document {_id: 1}"},
        {"{'b.c': 2}", "{b: {c: 'x'}}", false, ErrorCode::BadValue,
         "The field 'b.c' must be an array but is of type String in document "
         "{INVALID-MUTABLE-ELEMENT}"},
        {"{'a.b': 2}", "{a: 5}", false, ErrorCode::PathNotViable, nullptr},
    };
    expectFailures<ModifierPush>(cases, ModifierPush::PUSH_NORMAL);
}

// One modifier, initialized once, handles two documents in turn. This works because prepare builds
// a new PreparedState each time, so neither the array found in the first document nor its size
// carries over to the second.
TEST(ModifierPushTest, PreparesEachDocumentAfresh) {
    const BSONObj update = fromjson("{a: {$each: [9], $slice: -2}}");
    ModifierPush modifier;
    ASSERT_TRUE(modifier.init(update.firstElement(), {}).isOK());
    // With [1, 2, 3] the push gives four members, and the slice of -2 drops 1 and 2. In the empty
    // document the array is created with one member, fewer than the two to keep, so nothing is
    // trimmed.
    const std::pair<const char*, const char*> docs[] = {{"{a: [1, 2, 3]}", "{a: [3, 9]}"},
                                                         {"{}", "{a: [9]}"}};
    for (const auto& [docJson, expected] : docs) {
        // Declared inside the loop but alive through apply, as the prepared state refers to it.
        MutableDocument doc(fromjson(docJson));
        ModifierInterface::ExecInfo execInfo;
        ASSERT_TRUE(modifier.prepare(doc.root(), StringData(), &execInfo).isOK());
        EXPECT_EQ(execInfo.fieldRef[0]->dottedField(), "a");
        // A push touches one path, so prepare fills slot 0 and leaves the next one null.
        EXPECT_EQ(execInfo.fieldRef[1], nullptr);
        ASSERT_TRUE(modifier.apply().isOK());
        EXPECT_EQ(doc.getObject().toString(), fromjson(expected).toString());
    }
}

}  // namespace
}  // namespace telvo
