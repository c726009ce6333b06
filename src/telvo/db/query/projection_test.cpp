/*
 * Checks projections from the outside: what they make of a document, which projection documents
 * they refuse and with which code, and when an index key alone can answer one. Most tests are
 * tables of JSON text; each row gets a new Projection, since an object that has taken a non-empty
 * projection document refuses a second. Failures are caught by thrownException, whose result is
 * tested before its code and message are read. The two tests that could exhaust the call stack run
 * in a child process, so a crash there is reported as a failure and does not end the run.
 */
#include "telvo/db/query/projection.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/query/deep_projection_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

// Compares bytes, so the order of fields and the types of numbers count as well as the values. The
// label names the table row, because a failure inside a loop would otherwise point at the same
// source line for each row.
void expectSameProjection(const BSONObj& expected, const BSONObj& actual, const std::string& label) {
    EXPECT_TRUE(expected.binaryEqual(actual)) << label << ": expected " << expected.toString() << ", got "
                                              << actual.toString();
}

struct ProjectCase {
    const char* spec;
    const char* document;
    const char* expected;
};

// The document sets the order of the output: {b: 1, a: 1} still yields a before b. _id comes along
// unless the projection document turns it off.
TEST(ProjectionTest, ProjectsDocumentsInTheirOwnFieldOrder) {
    // Holds an object with b, a scalar, a nested array and an object without b. Including a.b
    // drops the scalar 5 and the 4 beside b, and turns {c: 6} into {}; excluding a.b keeps 5 and
    // {c: 6} as they are.
    const char* const arrays = "{a: [{b: 1, c: 2}, 5, [{b: 3, c: 4}], {c: 6}]}";
    // Two elements have x: 2, so the expected [{x: 2}] without y shows that $elemMatch returns the
    // first match and stops there.
    const char* const elemMatchDoc = "{_id: 7, a: [{x: 1}, {x: 2}, {x: 2, y: 1}], b: 1}";
    // A negative skip counts from the end: [-3, 2] on four elements starts at 4 - 3 = 1 and takes
    // 2 and 3. A count beyond the start, such as -10, is cut to the whole array. -2147483648 is
    // the least int, whose negation does not fit in an int, and must also give the whole array.
    // $slice alone leaves unlisted fields in, and a value that is no array passes unchanged.
    const std::vector<ProjectCase> cases = {
        {"{}", "{_id: 1, a: 5, b: 6}", "{_id: 1, a: 5, b: 6}"},
        {"{a: 1}", "{_id: 1, a: 5, b: 6}", "{_id: 1, a: 5}"},
        {"{a: 1, _id: 0}", "{_id: 1, a: 5, b: 6}", "{a: 5}"},
        {"{b: 0}", "{_id: 1, a: 5, b: 6}", "{_id: 1, a: 5}"},
        {"{_id: 0, a: 0}", "{_id: 1, a: 5, b: 6}", "{b: 6}"},
        {"{b: 1, a: 1}", "{_id: 1, a: 5, b: 6}", "{_id: 1, a: 5, b: 6}"},
        {"{'a.b': 1}", arrays, "{a: [{b: 1}, [{b: 3}], {}]}"},
        {"{'a.b': 0}", arrays, "{a: [{c: 2}, 5, [{c: 4}], {c: 6}]}"},
        {"{'a.b': 1}", "{a: {b: 1, c: 2}, d: 3}", "{a: {b: 1}}"},
        {"{a: {$slice: 2}}", "{a: [1, 2, 3, 4]}", "{a: [1, 2]}"},
        {"{a: {$slice: -2}}", "{a: [1, 2, 3, 4]}", "{a: [3, 4]}"},
        {"{a: {$slice: -10}}", "{a: [1, 2, 3, 4]}", "{a: [1, 2, 3, 4]}"},
        {"{a: {$slice: 0}}", "{a: [1, 2, 3, 4]}", "{a: []}"},
        {"{a: {$slice: [1, 2]}}", "{a: [1, 2, 3, 4]}", "{a: [2, 3]}"},
        {"{a: {$slice: [-3, 2]}}", "{a: [1, 2, 3, 4]}", "{a: [2, 3]}"},
        {"{a: {$slice: [10, 2]}}", "{a: [1, 2, 3, 4]}", "{a: []}"},
        {"{a: {$slice: -2147483648}}", "{a: [1, 2, 3, 4]}", "{a: [1, 2, 3, 4]}"},
        {"{a: {$slice: 1}}", "{a: [1, 2], b: 3}", "{a: [1], b: 3}"},
        {"{a: {$slice: 1}}", "{a: 5, b: 3}", "{a: 5, b: 3}"},
        {"{'a.b': {$slice: 1}}", "{a: {b: [1, 2], c: 3}}", "{a: {b: [1], c: 3}}"},
        {"{a: {$elemMatch: {x: 2}}}", elemMatchDoc, "{_id: 7, a: [{x: 2}]}"},
        {"{a: {$elemMatch: {x: 9}}}", elemMatchDoc, "{_id: 7}"},
        // The last path through the root decides whether unlisted fields
        // stay.
        {"{a: {$elemMatch: {x: 2}}, b: 0}", elemMatchDoc, "{_id: 7, a: [{x: 2}]}"},
        {"{a: {$elemMatch: {x: 2}}, b: 0}", "{_id: 7, a: [{x: 2}], b: 1, c: 1}", "{_id: 7, a: [{x: 2}], c: 1}"},
        {"{b: 0, a: {$elemMatch: {x: 2}}}", "{_id: 7, a: [{x: 2}], b: 1, c: 1}", "{_id: 7, a: [{x: 2}]}"},
        // Without match details a positional path projects the array
        // through its node.
        {"{'a.$': 1}", "{a: [10, {$: 1, b: 2}, 30], c: 1}", "{a: [{$: 1}]}"},
    };
    for (const ProjectCase& c : cases) {
        Projection projection;
        projection.initFromSpec(fromjson(c.spec));
        const std::string label = std::string(c.spec) + " on " + c.document;
        expectSameProjection(fromjson(c.expected), projection.projectDocument(fromjson(c.document)), label);
    }
}

// Arrays nest in documents as deep as their size allows; projecting them
// must not exhaust the call stack (a failure shows as a crashed child).
TEST(ProjectionTest, DeeplyNestedArraysAreProjectedWhole) {
    unittest::expectInChild([] {
        const BSONObj in = unittest::deeplyNestedArraysToProject();
        for (const unittest::DeepArrayProjection& c : unittest::deepArrayProjections()) {
            Projection projection;
            projection.initFromSpec(fromjson(c.spec));
            // Compared directly, because expectSameProjection would print both deep documents in
            // its failure message.
            EXPECT_TRUE(c.out.binaryEqual(projection.projectDocument(in))) << c.spec;
        }
    });
}

// Each part of a path becomes a nested node: a path of more parts than the
// reader takes is refused, before any node is made (a failure shows as a
// crashed child).
TEST(ProjectionTest, PathsHaveAtMost200Parts) {
    unittest::expectInChild([] {
        // 200 is the last length accepted and 201 the first refused. 100000 shows that the refusal
        // comes before the nodes are made, as a chain that deep could overflow the stack when
        // built or destroyed.
        for (const int parts : {200, 201, 100000}) {
            BSONObjBuilder spec;
            spec.append(bson_test::repeatedPath("a", parts), 1);
            Projection projection;
            const auto refusal = unittest::thrownException([&] { projection.initFromSpec(spec.obj()); });
            if (parts == 200) {
                EXPECT_FALSE(refusal) << parts;
                continue;
            }
            // Inside the lambda a failed ASSERT returns from the lambda alone, which skips the
            // remaining lengths and keeps the next lines from reading an empty result.
            ASSERT_TRUE(refusal) << parts;
            EXPECT_EQ(static_cast<int>(ErrorCode::BadValue), refusal->code);
            EXPECT_EQ("projection field paths have at most 200 parts", refusal->message);
        }
    });
}

// The message is only the start of the expected text, so rows can leave out the part that varies.
struct RefusedSpec {
    const char* spec;
    int code;
    const char* message;
};

// The order of fields decides some codes: a positional path followed by $elemMatch is 16343, the
// reverse is 16347, with the same message, so only the code tells them apart. {_id: 1, b: 0}
// counts as mixing, although excluding _id beside an inclusion is accepted.
TEST(ProjectionTest, RefusesBadSpecifications) {
    const std::vector<RefusedSpec> cases = {
        {"{a: {}}", 13097, "Unsupported projection option: "},
        {"{a: {$foo: 1}}", 13097, "Unsupported projection option: $foo"},
        {"{a: {$slice: 'x'}}", 13098, "$slice only supports numbers and [skip, limit] arrays"},
        {"{a: {$slice: [1]}}", 13099, "$slice array wrong size"},
        {"{a: {$slice: [1, 2, 3]}}", 13099, "$slice array wrong size"},
        {"{a: {$slice: [1, 0]}}", 13100, "$slice limit must be positive"},
        {"{a: {$slice: [1, 'x']}}", 13100, "$slice limit must be positive"},
        {"{a: {$elemMatch: 1}}", 16342, "elemMatch: invalid argument.  object required."},
        {"{'a.$': 1, b: {$elemMatch: {x: 1}}}", 16343,
         "Cannot specify positional operator and $elemMatch (currently unsupported)."},
        {"{'a.b': {$elemMatch: {x: 1}}}", 16344,
         "Cannot use $elemMatch projection on a nested field (currently unsupported)."},
        {"{a: 1, b: 0}", 10053,
         "You cannot currently mix including and excluding fields. Contact us if this is an issue."},
        {"{_id: 1, b: 0}", 10053,
         "You cannot currently mix including and excluding fields. Contact us if this is an issue."},
        {"{'a.$': 0}", 16345, "Cannot exclude array elements with the positional operator (currently unsupported)."},
        {"{'a.$': 1, 'b.$': 1}", 16346,
         "Cannot specify more than one positional array element per query (currently unsupported)."},
        {"{b: {$elemMatch: {x: 1}}, 'a.$': 1}", 16347,
         "Cannot specify positional operator and $elemMatch (currently unsupported)."},
        {"{a: {$elemMatch: {$foo: 1}}}", 16810, "bad query: "},
    };
    for (const RefusedSpec& c : cases) {
        Projection projection;
        const auto thrown = unittest::thrownException([&] { projection.initFromSpec(fromjson(c.spec)); });
        ASSERT_TRUE(thrown) << c.spec;
        EXPECT_EQ(thrown->code, c.code) << c.spec;
        // rfind with position 0 can match only at the very start, so this tests for a prefix. It
        // lets "bad query: " stand for that text followed by the matcher's own explanation.
        EXPECT_EQ(thrown->message.rfind(c.message, 0), 0u) << c.spec << ": " << thrown->message;
    }
}

TEST(ProjectionTest, TakesOneSpecificationOnly) {
    Projection projection;
    projection.initFromSpec(fromjson("{a: 1}"));
    const auto thrown = unittest::thrownException([&] { projection.initFromSpec(fromjson("{b: 1}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 10371);

    Projection afterEmpty;
    // An empty projection document does not count as the one allowed, so the next call is
    // accepted.
    afterEmpty.initFromSpec(BSONObj());
    afterEmpty.initFromSpec(fromjson("{b: 1}"));
    // Had the second document been ignored, the empty one would have copied a as well and given
    // {a: 1, b: 2}.
    expectSameProjection(fromjson("{b: 2}"), afterEmpty.projectDocument(fromjson("{a: 1, b: 2}")), "second spec");
}

TEST(ProjectionTest, ReportsItsModeAndId) {
    struct Case {
        const char* spec;
        Projection::ArrayMode mode;
        bool includesId;
    };
    // Two $elemMatch fields may stand together, unlike two positional paths. _id: false excludes
    // the id just as 0 does.
    const std::vector<Case> cases = {
        {"{a: 1}", Projection::ARRAY_MODE_NORMAL, true},
        {"{a: 1, _id: 0}", Projection::ARRAY_MODE_NORMAL, false},
        {"{a: {$elemMatch: {x: 1}}, b: {$elemMatch: {y: 1}}}", Projection::ARRAY_MODE_ELEM_MATCH, true},
        {"{'a.$': 1, _id: false}", Projection::ARRAY_MODE_POSITIONAL, false},
    };
    for (const Case& c : cases) {
        Projection projection;
        projection.initFromSpec(fromjson(c.spec));
        EXPECT_EQ(projection.arrayMode(), c.mode) << c.spec;
        EXPECT_EQ(projection.includesId(), c.includesId) << c.spec;
        // spec() must give back the projection document as it was passed in, byte for byte.
        expectSameProjection(fromjson(c.spec), projection.spec(), c.spec);
    }
}

TEST(ProjectionTest, APositionalPathTakesTheElementTheQueryMatched) {
    Projection projection;
    projection.initFromSpec(fromjson("{'a.$': 1}"));
    const BSONObj document = fromjson("{_id: 1, a: [10, 20, 30], b: 2}");

    MatchDetails atOne;
    atOne.requestElemMatchKey();
    // The position is text, the field name of the element within the BSON array: "1" names the
    // second element, 20.
    atOne.setElemMatchKey("1");
    expectSameProjection(fromjson("{_id: 1, a: [20]}"), projection.projectDocument(document, &atOne), "position 1");

    struct Refusal {
        const char* position;  // null: no position recorded
        int code;
        const char* message;
    };
    // With no position recorded the query matched no array element, which is 16352. "3" is one
    // past the last index of the three-element array, "2", which is 16353.
    for (const Refusal& r : {Refusal{nullptr, 16352,
                                     "positional operator (a.$) requires corresponding field in query specifier"},
                             Refusal{"3", 16353, "positional operator element mismatch"}}) {
        MatchDetails details;
        details.requestElemMatchKey();
        // For the null row the details are still passed, only without a position. That differs
        // from passing no details at all, where the array is projected through its node and
        // nothing is thrown.
        if (r.position)
            details.setElemMatchKey(r.position);
        const auto thrown = unittest::thrownException([&] { projection.projectDocument(document, &details); });
        ASSERT_TRUE(thrown) << r.code;
        EXPECT_EQ(thrown->code, r.code);
        EXPECT_EQ(thrown->message, r.message);
    }
}

// The object {x: 2} would satisfy the expression itself, yet the field is dropped, since
// $elemMatch looks only at elements of an array. $slice, by contrast, keeps such a value.
TEST(ProjectionTest, ElemMatchOnAFieldThatIsNoArrayLeavesItOut) {
    Projection projection;
    projection.initFromSpec(fromjson("{a: {$elemMatch: {x: 2}}}"));
    expectSameProjection(fromjson("{_id: 1}"), projection.projectDocument(fromjson("{_id: 1, a: {x: 2}}")),
                       "object value");
}

TEST(ProjectionTest, ChecksThatAPositionalPathNamesAQueryField) {
    struct Case {
        const char* spec;
        const char* query;
        bool accepted;
    };
    // Only the first component has to agree, so the query field a.b serves a.$. A top-level $and
    // is accepted without a look inside: the row with $and names only c and still passes. An empty
    // query names no field and is refused.
    const std::vector<Case> cases = {
        {"{'a.$': 1}", "{a: 5}", true},
        {"{'a.$': 1}", "{'a.b': 5}", true},
        {"{'a.$': 1}", "{c: 1, $and: [{c: 5}]}", true},
        {"{'a.$': 1}", "{c: 5}", false},
        {"{'a.$': 1}", "{}", false},
        // Only a positional projection is checked.
        {"{a: 1}", "{c: 5}", true},
    };
    for (const Case& c : cases) {
        Projection projection;
        projection.initFromSpec(fromjson(c.spec));
        const auto thrown =
            unittest::thrownException([&] { projection.checkPositionalQuery(fromjson(c.query)); });
        // Accepted rows end here, as there is no exception to read below.
        if (c.accepted) {
            EXPECT_FALSE(thrown) << c.spec << " " << c.query;
            continue;
        }
        ASSERT_TRUE(thrown) << c.spec << " " << c.query;
        EXPECT_EQ(thrown->code, 16354);
        EXPECT_EQ(thrown->message, "Positional operator does not match the query specifier.");
    }
}

TEST(ProjectionTest, AnswersFromAnIndexKeyWhenTheKeyHoldsEveryField) {
    struct Case {
        const char* spec;
        const char* keyPattern;
        const char* key;       // null: no key projection
        const char* expected;
    };
    // The null rows each need something the key cannot give: a field that is missing from it, an
    // _id included by default, a dotted path, a value that is not a number, or an exclusion. Where
    // it works, fields are matched by position and come out in key order: {b: 1, a: 1} over {a: 1,
    // c: 1, b: 1} with key values 1, 2, 3 drops the middle one and gives {a: 1, b: 3}.
    const std::vector<Case> cases = {
        {"{a: 1, _id: 0}", "{a: 1, b: 1}", "{'': 5, '': 6}", "{a: 5}"},
        {"{a: 1, _id: 0}", "{b: 1}", nullptr, nullptr},
        {"{a: 1}", "{a: 1}", nullptr, nullptr},
        {"{a: 1}", "{_id: 1, a: 1}", "{'': 3, '': 4}", "{_id: 3, a: 4}"},
        {"{b: 1, a: 1, _id: 0}", "{a: 1, c: 1, b: 1}", "{'': 1, '': 2, '': 3}", "{a: 1, b: 3}"},
        {"{a: true, _id: 0}", "{a: 1}", nullptr, nullptr},
        {"{'a.b': 1, _id: 0}", "{'a.b': 1}", nullptr, nullptr},
        {"{a: 0}", "{_id: 1, a: 1}", nullptr, nullptr},
        {"{a: 1, b: 1, _id: 0}", "{a: 1}", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Projection projection;
        projection.initFromSpec(fromjson(c.spec));
        const auto keyProjection = projection.makeKeyProjection(fromjson(c.keyPattern));
        // No projection is the expected answer here, and the row's expected document is null too,
        // so it must not reach fromjson.
        if (!c.key) {
            EXPECT_FALSE(keyProjection) << c.spec << " over " << c.keyPattern;
            continue;
        }
        ASSERT_TRUE(keyProjection) << c.spec << " over " << c.keyPattern;
        expectSameProjection(fromjson(c.expected), keyProjection->buildDocument(fromjson(c.key)), c.spec);
    }
}

TEST(ProjectionTest, AKeyLongerThanItsProjectionIsAnInternalAssertion) {
    Projection::KeyProjection keyProjection;
    // One kept position against a key of two fields: the second value has no entry to say whether
    // it is copied or under which name.
    keyProjection.addKept("a");
    const auto thrown = unittest::thrownException([&] { keyProjection.buildDocument(fromjson("{'': 1, '': 2}")); });
    ASSERT_TRUE(thrown);
    // Code 0 sets this apart from the numbered errors that a bad projection document or query
    // raises.
    EXPECT_EQ(thrown->code, 0);
}

}  // namespace
}  // namespace telvo
