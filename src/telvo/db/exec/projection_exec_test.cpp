/*
 * Runs projections over small JSON documents and working-set members and compares each result byte
 * for byte with an expected document. Most tests are tables of cases: a loop parses the spec,
 * builds the input, projects it and labels a mismatch with the spec or the input. Tests of the
 * document form call transform directly, while most tests of the member form go through
 * projectMember, which also checks the state the member is left in. One test generates its cases
 * from a fixed seed and works out the expected document itself, reading the member before the
 * projection rewrites it. Failures are expected in two forms: a Status where the data cannot be
 * projected, and an exception with code 0 for a malformed spec or a member the projection cannot
 * read.
 */
#include "telvo/db/exec/projection_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/deep_projection_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// A working-set member that owns a document parsed from JSON.
struct Member {
    // Sets no record location, so this form suits the cases that do not look at where the document
    // came from.
    explicit Member(const char* json) {
        member.obj = fromjson(json);
        member.state = WorkingSetMember::OWNED_OBJ;
    }
    // Starts the member in a state and at a location that a successful transform has to replace. A
    // test can therefore tell a member that was rewritten from one that was left alone.
    Member(const char* json, const DiskLoc& loc) {
        member.obj = fromjson(json);
        member.loc = loc;
        member.state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    }
    WorkingSetMember member;
};

// Equality is binary, so field order and number types count as well as values: {b: 2, a: 1}
// differs from {a: 1, b: 2}, and the integer 0 differs from 0.0. The expected JSON has to be
// written with that in mind. A mismatch does not stop the caller's loop.
void expectSameDocument(const BSONObj& expected, const BSONObj& actual, const std::string& label) {
    EXPECT_TRUE(expected.binaryEqual(actual)) << label << ": expected " << expected.toString() << ", got "
                                              << actual.toString();
}

// Projects a member through the stage's form of transform and checks that
// it became an owned document with no location or key data.
BSONObj projectMember(const ProjectionExec& exec, WorkingSetMember* member, const std::string& label) {
    // The checks do not stop the test, so after a failed transform the caller still gets the
    // member's document and goes on to compare it.
    Status status = exec.transform(member);
    EXPECT_TRUE(status.isOK()) << label << ": " << status.toString();
    EXPECT_EQ(WorkingSetMember::OWNED_OBJ, member->state) << label;
    EXPECT_TRUE(member->loc.isNull()) << label;
    EXPECT_TRUE(member->keyData.empty()) << label;
    return member->obj;
}

// A projection parsed with the query it belongs to (none when query is
// null), both kept alive together.
struct WithQuery {
    // The filter has to exist before the projection is built, because the projection takes a bare
    // pointer to its expression and does not own it.
    WithQuery(const char* spec, const char* query) {
        if (query)
            filter = std::make_unique<ParsedFilter>(query);
        exec = std::make_unique<ProjectionExec>(fromjson(spec), filter ? filter->get() : nullptr);
    }
    // Declared before exec so that it is destroyed after it: members go in reverse order, and exec
    // holds a pointer into this filter.
    std::unique_ptr<ParsedFilter> filter;
    std::unique_ptr<ProjectionExec> exec;
};

// One row of the document form: the projection, the input and the exact result, all as JSON.
struct DocumentCase {
    const char* spec;
    const char* in;
    const char* out;
};

// Covers the form that takes a document alone. It is given neither a query nor match details, so
// even the positional row has to succeed here.
TEST(ProjectionExecTest, ProjectsDocumentsByTheRulesOfEachNode) {
    // A few rows traced: {'a.b': 1} over [{b: 1, c: 2}, 5, {c: 3}] drops the scalar 5 and keeps
    // {c: 3} as {}, while {'a.b': 0} keeps the 5. {$slice: [-10, 2]} on three elements starts
    // before the array, so it begins at the first one and gives [1, 2]. {$slice: -2147483648} is
    // the smallest int, whose negation does not fit in an int, and must still return the whole
    // array.
    const std::vector<DocumentCase> cases = {
        {"{a: {$slice: -2}}", "{_id: 1, a: [1, 2, 3, 4, 5], b: 2}", "{_id: 1, a: [4, 5], b: 2}"},
        {"{'a.b': 1}", "{a: [{b: 1, c: 2}, 5, {c: 3}], d: 4}", "{a: [{b: 1}, {}]}"},
        {"{'a.b': 1}", "{_id: 3, a: [{b: 1, c: 2}, 5, {c: 3}], d: 4}", "{_id: 3, a: [{b: 1}, {}]}"},
        {"{'a.b': 0}", "{a: [{b: 1, c: 2}, 5, {c: 3}], d: 4}", "{a: [{c: 2}, 5, {c: 3}], d: 4}"},
        {"{}", "{_id: 1, a: 1, b: {c: 2}}", "{_id: 1, a: 1, b: {c: 2}}"},
        {"{_id: 0}", "{_id: 1, a: 1, b: 2}", "{a: 1, b: 2}"},
        {"{_id: 1}", "{_id: 1, a: 1, b: 2}", "{_id: 1}"},
        {"{a: 1}", "{_id: 1, a: {_id: 2, x: 1}, b: 1}", "{_id: 1, a: {_id: 2, x: 1}}"},
        {"{'a.x': 1}", "{_id: 1, a: {_id: 2, x: 1}}", "{_id: 1, a: {x: 1}}"},
        // The document's own field order.
        {"{b: 1, a: 1}", "{_id: 1, a: 1, b: 2, c: 3}", "{_id: 1, a: 1, b: 2}"},
        {"{a: {$slice: 0}}", "{a: [1, 2], b: 1}", "{a: [], b: 1}"},
        {"{a: {$slice: -10}}", "{a: [1, 2, 3]}", "{a: [1, 2, 3]}"},
        {"{a: {$slice: -2147483648}}", "{a: [1, 2, 3]}", "{a: [1, 2, 3]}"},
        {"{a: {$slice: [-10, 2]}}", "{a: [1, 2, 3]}", "{a: [1, 2]}"},
        {"{a: {$slice: [1, 1]}}", "{a: [1, 2, 3]}", "{a: [2]}"},
        {"{a: {$slice: 2}}", "{a: [1, 2, 3]}", "{a: [1, 2]}"},
        {"{a: {$slice: 1}}", "{a: 5, b: 1}", "{a: 5, b: 1}"},
        {"{a: {$slice: 1}}", "{a: {x: [1, 2], y: 1}}", "{a: {x: [1, 2], y: 1}}"},
        {"{a: {$slice: 1}}", "{a: [[1, 2, 3], 4]}", "{a: [[1, 2, 3]]}"},
        {"{'a.b': {$slice: 1}}", "{a: {b: [1, 2], c: 3}}", "{a: {b: [1], c: 3}}"},
        {"{a: {$slice: 1}, b: 0}", "{a: [1, 2], b: 1, c: 1}", "{a: [1], c: 1}"},
        {"{a: {$elemMatch: {b: 2}}}", "{_id: 1, a: [{b: 1}, {b: 2, c: 1}, {b: 2}], x: 1}",
         "{_id: 1, a: [{b: 2, c: 1}]}"},
        {"{a: {$elemMatch: {b: 9}}}", "{_id: 1, a: [{b: 1}], x: 1}", "{_id: 1}"},
        // Without match details an array under a positional path follows its
        // node's ordinary rules.
        {"{'a.$': 1}", "{_id: 1, a: [1, 2], b: 1}", "{_id: 1, a: []}"},
    };
    for (const DocumentCase& c : cases) {
        const std::string label = std::string(c.spec) + " on " + c.in;
        ProjectionExec exec(fromjson(c.spec), nullptr);
        BSONObj out;
        Status status = exec.transform(fromjson(c.in), &out);
        // Stops the test on failure, since out is written only on success and there would be
        // nothing to compare.
        ASSERT_TRUE(status.isOK()) << label << ": " << status.toString();
        expectSameDocument(fromjson(c.out), out, label);
    }
}

// Arrays nest in documents as deep as their size allows; projecting them
// must not exhaust the call stack (a failure shows as a crashed child).
TEST(ProjectionExecTest, DeeplyNestedArraysAreProjectedWhole) {
    // Running out of stack kills the process and cannot be caught, so the work is done in a child
    // and the other tests still run.
    unittest::expectInChild([] {
        const BSONObj in = unittest::deeplyNestedArraysToProject();
        for (const unittest::DeepArrayProjection& c : unittest::deepArrayProjections()) {
            ProjectionExec exec(fromjson(c.spec), nullptr);
            BSONObj out;
            const Status status = exec.transform(in, &out);
            ASSERT_TRUE(status.isOK()) << c.spec << ": " << status.toString();
            // The message carries only the spec; printing both documents, as expectSameDocument
            // does, would mean rendering arrays nested this deep.
            EXPECT_TRUE(c.out.binaryEqual(out)) << c.spec;
        }
    });
}

// Like DocumentCase, with the query whose match supplies the array position for the positional
// operator.
struct MemberCase {
    const char* spec;
    const char* query;  // nullptr for none
    const char* in;
    const char* out;
};

// The query is matched against the member to find the position: {a: 2} on [1, 2, 3] matches at
// index 1, so {'a.$': 1} returns [2]. Field order differs from the document form: {b: 1, a: 1}
// gives b before a here, but a before b there, following the document.
TEST(ProjectionExecTest, ProjectsMembersWithTheQuerysMatchedPosition) {
    const std::vector<MemberCase> cases = {
        {"{'a.$': 1}", "{a: 2}", "{_id: 1, a: [1, 2, 3], b: 1}", "{_id: 1, a: [2]}"},
        {"{'a.$': 1}", "{'a.b': 2}", "{a: [{b: 1}, {b: 2, c: 1}], b: 1}", "{a: [{b: 2, c: 1}]}"},
        {"{'a.$': 1}", "{b: 1, a: {$gt: 1}}", "{a: [1, 5], b: 1}", "{a: [5]}"},
        // Pure inclusion: _id first, then the projection's order.
        {"{b: 1, a: 1}", nullptr, "{_id: 1, a: 1, b: 2, c: 3}", "{_id: 1, b: 2, a: 1}"},
        {"{b: 1, a: 1, _id: 0}", nullptr, "{_id: 1, a: 1, b: 2, c: 3}", "{b: 2, a: 1}"},
        {"{b: true, z: 1}", nullptr, "{_id: 1, a: 1, b: 2}", "{_id: 1, b: 2}"},
        {"{a: {$slice: -2}}", nullptr, "{_id: 1, a: [1, 2, 3, 4, 5], b: 2}", "{_id: 1, a: [4, 5], b: 2}"},
    };
    for (const MemberCase& c : cases) {
        const std::string label = std::string(c.spec) + " on " + c.in;
        WithQuery projection(c.spec, c.query);
        const ProjectionExec& exec = *projection.exec;
        // The location is deliberately not null, so the null check in projectMember proves that
        // the transform cleared it.
        Member m(c.in, DiskLoc(0, 16));
        expectSameDocument(fromjson(c.out), projectMember(exec, &m.member, label), label);
    }
}

struct ProjectionFailureCase {
    const char* spec;
    const char* query;  // nullptr for none
    const char* in;
    ErrorCode::Error code;
    const char* reason;
};

// The whole reason text is compared, so rewording a message breaks these rows. In the mismatch
// row, {a: 3} matches [1, 2, 3] at index 2, but b holds one element and has nothing at that index.
TEST(ProjectionExecTest, DataThatCannotBeProjectedIsAnErrorThatLeavesTheMemberAlone) {
    const std::vector<ProjectionFailureCase> cases = {
        {"{'a.$': 1}", "{b: 1}", "{a: [1, 2], b: 1}", ErrorCode::BadValue,
         "positional operator (a.$) requires corresponding field in query specifier"},
        // The text names the array at hand, not the whole path.
        {"{'a.b.$': 1}", "{c: 1}", "{a: [{b: [1]}], c: 1}", ErrorCode::BadValue,
         "positional operator (a.$) requires corresponding field in query specifier"},
        {"{'b.$': 1}", "{a: 3}", "{a: [1, 2, 3], b: [7]}", ErrorCode::BadValue,
         "positional operator element mismatch"},
        {"{a: {$elemMatch: {b: 1}}, 'c.$': 1}", "{c: 1}", "{a: [{b: 1}], c: [1]}", ErrorCode::BadValue,
         "Matchers are only supported for $elemMatch"},
        // The matched position lies in a.b, not in a.
        {"{'a.b': {$elemMatch: {$gt: 1}}}", nullptr, "{a: {b: [1, 2]}}", ErrorCode::InternalError,
         "$elemMatch called on array element with eoo"},
        {"{d: {$meta: 'geoNearDistance'}}", nullptr, "{a: 1}", ErrorCode::InternalError,
         "near loc dist requested but no data available"},
        {"{p: {$meta: 'geoNearPoint'}}", nullptr, "{a: 1}", ErrorCode::InternalError,
         "near loc proj requested but no data available"},
    };
    for (const ProjectionFailureCase& c : cases) {
        const std::string label = std::string(c.spec) + " on " + c.in;
        WithQuery projection(c.spec, c.query);
        const ProjectionExec& exec = *projection.exec;
        Member m(c.in, DiskLoc(0, 16));
        // The state, location and document are each checked against their values from before the
        // call: an error found partway through must not leave the member half rewritten.
        const BSONObj before = m.member.obj;
        Status status = exec.transform(&m.member);
        EXPECT_EQ(c.code, status.code()) << label;
        EXPECT_EQ(c.reason, status.reason()) << label;
        EXPECT_EQ(WorkingSetMember::LOC_AND_UNOWNED_OBJ, m.member.state) << label;
        EXPECT_EQ(DiskLoc(0, 16), m.member.loc) << label;
        EXPECT_EQ(before.bytes(), m.member.obj.bytes()) << label;
    }
}

// The same missing position that is a BadValue for a top-level array is swallowed one level down.
// The query {c: 1} records no array position, so x.a cannot be resolved; a is left out, x stays as
// {}, and the transform reports success.
TEST(ProjectionExecTest, PositionalFailureInsideASubDocumentDropsTheFieldQuietly) {
    ParsedFilter query("{c: 1}");
    ProjectionExec exec(fromjson("{'x.a.$': 1}"), query.get());
    Member m("{_id: 1, x: {a: [1, 2], b: 1}, c: 1}");
    expectSameDocument(fromjson("{_id: 1, x: {}}"), projectMember(exec, &m.member, "sub-document"),
                       "sub-document");
}

// The member has no document, only a key, and pattern and key pair up by position: a is 1 and b is
// 2, although the key's own field names are empty. The projection includes _id by default, yet its
// absence from the index is no error and the field is simply left out.
TEST(ProjectionExecTest, PureInclusionIsServedFromIndexKeys) {
    ProjectionExec exec(fromjson("{b: 1, a: 1}"), nullptr);
    WorkingSetMember member;
    member.loc = DiskLoc(0, 32);
    member.state = WorkingSetMember::LOC_AND_IDX;
    member.keyData.emplace_back(fromjson("{a: 1, b: 1}"), fromjson("{'': 1, '': 2}"));
    expectSameDocument(fromjson("{b: 2, a: 1}"), projectMember(exec, &member, "key"), "key");
}

// Generated inclusion projections of one to six fields, with and without
// _id, over generated members (documents, or index keys whose pattern holds
// some of the fields), of values of many types and sizes, some fields
// missing: each projects as a builder appending what the member holds, _id
// first, then the projection's order.
TEST(ProjectionExecTest, GeneratedInclusionsProjectAsTheBuilderAppends) {
    // The fixed seed makes a failing round repeatable with the same standard library. The draws
    // form one sequence, so adding or moving a pick call changes every later round.
    std::mt19937 random(20261220);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Draws one of nine kinds of value, the last through the default branch. The object id is the
    // one value whose content does not come from the seeded generator.
    const auto appendAnyValue = [&](BSONObjBuilder& builder, StringData name) {
        switch (pick(0, 8)) {
            case 0: builder.append(name, pick(-5, 5)); break;
            // The shift puts any nonzero draw beyond 32 bits: 1 becomes 2 to the power 40.
            case 1: builder.append(name, static_cast<long long>(pick(0, 9)) << 40); break;
            case 2: builder.append(name, pick(0, 9) + 0.25); break;
            case 3: builder.append(name, std::string(static_cast<std::size_t>(pick(0, 40)), 'x')); break;
            case 4: builder.append(name, pick(0, 1) == 1); break;
            case 5: builder.appendNull(name); break;
            case 6: builder.append(name, BSONObjBuilder().append("s", pick(0, 9)).obj()); break;
            case 7: builder.appendArray(name, BSONArrayBuilder().append(pick(0, 9)).append("t").arr()); break;
            default: {
                OID oid;
                oid.init();
                builder.append(name, oid);
            }
        }
    };
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> shuffled = names;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // One to six names fall on both sides of kDirectInclusions (4), so the projections written
        // without a builder and the larger ones are both exercised.
        shuffled.resize(static_cast<std::size_t>(pick(1, 6)));
        BSONObjBuilder spec;
        // 0 leaves _id unmentioned, which includes it; 1 excludes it; 2 includes it after the
        // other names. The result must still start with _id in the last case.
        const int idChoice = pick(0, 2);
        if (idChoice == 1)
            spec.append("_id", 0);
        for (const std::string& name : shuffled)
            spec.append(name, 1);
        if (idChoice == 2)
            spec.append("_id", 1);
        const BSONObj specObj = spec.obj();

        WorkingSetMember member;
        std::vector<std::string> held = names;
        held.push_back("_id");
        std::shuffle(held.begin(), held.end(), random);
        // Keeps none to seven of the names, so some rounds project an empty member and many ask
        // for fields that are missing.
        held.resize(static_cast<std::size_t>(pick(0, 7)));
        BSONObjBuilder values;
        BSONObjBuilder pattern;
        for (const std::string& name : held) {
            // About half the values carry an empty name, as index keys do. The name that counts is
            // the one at the same position in the pattern.
            appendAnyValue(values, pick(0, 1) == 1 ? StringData(name) : StringData(""));
            pattern.append(name, 1);
        }
        const BSONObj valuesObj = values.obj();
        const BSONObj patternObj = pattern.obj();
        // The same values become either a document or an index key, so both sources are held to
        // one expected result.
        if (pick(0, 1) == 1) {
            BSONObjBuilder doc;
            // Only the values are tested for more, because the loop above appended exactly one
            // pattern field for each value.
            for (BSONObjIterator it(valuesObj), fields(patternObj); it.hasMore();)
                doc.appendAs(it.next(), fields.next().fieldNameSlice());
            member.obj = doc.obj();
            member.state = WorkingSetMember::OWNED_OBJ;
        } else {
            member.keyData.emplace_back(patternObj, valuesObj);
            member.loc = DiskLoc(0, 32);
            member.state = WorkingSetMember::LOC_AND_IDX;
        }
        // Built before the projection runs, because projectMember leaves the member without key
        // data and with another document.
        BSONObjBuilder expected;
        const auto appendHeld = [&](StringData name) {
            BSONElement elt;
            // A missing field adds nothing to the expected document, while a null value is kept.
            // appendAs supplies the field's name, since an element taken from a key may have an
            // empty one.
            if (member.getFieldDotted(name, &elt) && !elt.eoo())
                expected.appendAs(elt, name);
        };
        if (idChoice != 1)
            appendHeld("_id");
        for (const std::string& name : shuffled)
            appendHeld(name);
        const BSONObj expectedObj = expected.obj();

        const std::string label = "round " + std::to_string(round) + ": " + specObj.toString();
        ProjectionExec exec(specObj, nullptr);
        // A projection that writes one field alone writes, from the keys,
        // that field's value as the member holds it, or nothing.
        std::vector<std::string> onlyFields;
        // Each possible name is asked about, and at most one may answer yes. Every spec here has a
        // field besides _id, so a yes needs a single name with _id excluded.
        for (const char* name : {"_id", "a", "b", "c", "d", "e", "f"}) {
            if (exec.projectsOnlyField(name))
                onlyFields.push_back(name);
        }
        ASSERT_LE(onlyFields.size(), 1u) << label;
        // projectsOnlyField promises something only for a member without a document, so rounds
        // with one are left out. About one round in 36 qualifies (1/6 for one name, 1/3 for no
        // _id, 1/2 for keys), some 11 of the 400.
        const bool fromKeys = !onlyFields.empty() && member.state == WorkingSetMember::LOC_AND_IDX;
        BSONObjBuilder onlyField;
        BSONElement value;
        if (fromKeys && member.getFieldDotted(onlyFields.front(), &value) && !value.eoo())
            onlyField.appendAs(value, onlyFields.front());
        // Finished before the projection below, which empties the key data that value was read
        // from.
        const BSONObj onlyFieldObj = onlyField.obj();
        const BSONObj projected = projectMember(exec, &member, label);
        expectSameDocument(expectedObj, projected, label);
        if (fromKeys)
            expectSameDocument(onlyFieldObj, projected, label + " only " + onlyFields.front());
    }
}

// Which projections write one field alone, read from index keys: an
// inclusion of that field with "_id" excluded, or of "_id" by itself.
TEST(ProjectionExecTest, OnlyAOneFieldInclusionProjectsOnlyThatField) {
    // {a: 1} fails for "a" because _id comes along unasked. {_id: 0} includes no field by name, so
    // it fails too. A dotted path fails both under its full name and under its first component,
    // and a $slice or an added $meta field also rules the answer out.
    const struct {
        const char* spec;
        const char* field;
        bool only;
    } cases[] = {
        {"{_id: 0, a: 1}", "a", true},
        {"{a: true, _id: false}", "a", true},
        {"{_id: 1}", "_id", true},
        {"{_id: 0, a: 1}", "b", false},
        {"{_id: 0, a: 1}", "_id", false},
        {"{a: 1}", "a", false},
        {"{_id: 1, a: 1}", "_id", false},
        {"{_id: 0}", "_id", false},
        {"{_id: 0, a: 1, b: 1}", "a", false},
        {"{_id: 0, a: 0}", "a", false},
        {"{_id: 0, 'a.b': 1}", "a.b", false},
        {"{_id: 0, 'a.b': 1}", "a", false},
        {"{_id: 0, a: {$slice: 1}}", "a", false},
        {"{_id: 0, a: 1, s: {$meta: 'textScore'}}", "a", false},
        {"{a: {$meta: 'indexKey'}}", "a", false},
    };
    for (const auto& c : cases) {
        const ProjectionExec exec(fromjson(c.spec), nullptr);
        EXPECT_EQ(c.only, exec.projectsOnlyField(c.field)) << c.spec << " " << c.field;
    }
}

TEST(ProjectionExecTest, IndexKeyMetaReturnsTheKeyAndReadsNothingElse) {
    // "a: 1" after the keyword is never parsed: an unknown operator there
    // would fail otherwise.
    ProjectionExec exec(fromjson("{k: {$meta: 'indexKey'}, a: {$nope: 1}}"), nullptr);

    // The key comes from the computed data attached here, not from the member's key data. It
    // becomes the whole result: b is in the document but not in the output.
    Member withKey("{a: 1, b: 2}", DiskLoc(0, 16));
    withKey.member.addComputed(std::make_unique<IndexKeyComputedData>(fromjson("{a: 1}")));
    expectSameDocument(fromjson("{a: 1}"), projectMember(exec, &withKey.member, "with key"), "with key");

    // Without a computed key the projection still succeeds, and gives an empty document rather
    // than the member's own.
    Member withoutKey("{a: 1, b: 2}", DiskLoc(0, 16));
    expectSameDocument(BSONObj(), projectMember(exec, &withoutKey.member, "without key"), "without key");
}

TEST(ProjectionExecTest, MetaFieldsComeLastAndReplaceAProjectedFieldOfTheirName) {
    struct Case {
        const char* spec;
        const char* in;
        double score;  // a negative score: the member has none
        const char* out;
    };
    // A $meta field does not turn the projection into an inclusion: with score alone, a and _id
    // stay. With a score of 2.5, the document's score: 7 disappears from its place and score: 2.5
    // is appended at the end. Without a score the field is 0.0, and the old value does not show
    // through.
    const std::vector<Case> cases = {
        {"{score: {$meta: 'textScore'}}", "{_id: 1, a: 1}", -1, "{_id: 1, a: 1, score: 0.0}"},
        {"{score: {$meta: 'textScore'}}", "{_id: 1, a: 1}", 2.5, "{_id: 1, a: 1, score: 2.5}"},
        {"{score: {$meta: 'textScore'}}", "{_id: 1, score: 7, a: 1}", 2.5, "{_id: 1, a: 1, score: 2.5}"},
        {"{score: {$meta: 'textScore'}, a: 1}", "{_id: 1, score: 7, a: 1}", 2.5, "{_id: 1, a: 1, score: 2.5}"},
        {"{score: {$meta: 'textScore'}, b: 0}", "{_id: 1, score: 7, b: 1, c: 1}", -1,
         "{_id: 1, c: 1, score: 0.0}"},
        {"{l: {$meta: 'diskloc'}, a: 1}", "{_id: 1, a: 1, b: 1}", -1,
         "{_id: 1, a: 1, l: {file: 0, offset: 16}}"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.spec) + " on " + c.in;
        ProjectionExec exec(fromjson(c.spec), nullptr);
        // The diskloc row expects this location back as file 0, offset 16, so the transform has to
        // read it before clearing it.
        Member m(c.in, DiskLoc(0, 16));
        if (c.score >= 0)
            m.member.addComputed(std::make_unique<TextScoreComputedData>(c.score));
        expectSameDocument(fromjson(c.out), projectMember(exec, &m.member, label), label);
    }
}

TEST(ProjectionExecTest, GeoMetaFieldsAppendTheComputedDistanceAndPoint) {
    ProjectionExec exec(fromjson("{p: {$meta: 'geoNearPoint'}, d: {$meta: 'geoNearDistance'}}"), nullptr);
    struct Case {
        const char* point;
        const char* out;
    };
    // A point becomes an array only when its field names are "0", "1" and so on in order, which an
    // empty object satisfies. {'1': 1, '0': 2} has the right names in the wrong order and stays an
    // object, as does one with type and coordinates.
    const std::vector<Case> cases = {
        {"{'0': 1, '1': 2}", "{a: 1, d: 1.5, p: [1, 2]}"},
        {"{}", "{a: 1, d: 1.5, p: []}"},
        {"{type: 'Point', coordinates: [1, 2]}", "{a: 1, d: 1.5, p: {type: 'Point', coordinates: [1, 2]}}"},
        {"{'1': 1, '0': 2}", "{a: 1, d: 1.5, p: {'1': 1, '0': 2}}"},
    };
    for (const Case& c : cases) {
        Member m("{a: 1}");
        m.member.addComputed(std::make_unique<GeoNearPointComputedData>(fromjson(c.point)));
        m.member.addComputed(std::make_unique<GeoDistanceComputedData>(1.5));
        BSONObj out = projectMember(exec, &m.member, c.point);
        // "d" (slot 2 of 20) comes before "p" (slot 15), whatever the order
        // of the projection.
        expectSameDocument(fromjson(c.out), out, c.point);
        // In BSON an array and an object with fields "0" and "1" have the same body and differ
        // only in the type byte, so the type is compared by itself to make such a mismatch plain.
        EXPECT_EQ(out.getField("p").type(), fromjson(c.out).getField("p").type()) << c.point;
    }
}

// The first 64 bits of MurmurHash3 x64/128 with seed 0 of the reference
// function, and the slot of each name in a table of 20 (and of 40 after the
// table grows).
TEST(ProjectionExecTest, MetaFieldsComeInTheHashSlotOrderOfTheirNames) {
    const std::vector<std::pair<const char*, std::uint64_t>> vectors = {
        {"hello", 0xcbd8a7b341bd9b02ULL},
        {"The quick brown fox jumps over the lazy dog", 0xe34bbc7bbc071b6cULL},
        {"t", 0x687dbc70630a4ce6ULL},       // slot 14
        {"loc", 0x011a850df4aabce7ULL},     // slot 11
        {"s", 0x7c210a41b7111c43ULL},       // slot 7
        {"score", 0x9a7b310f7b407f85ULL},   // slot 13; 13 of 40
        {"dist", 0x2c0a90d9c526d109ULL},    // slot 13; 33 of 40
    };
    // The output order below rests on these hashes, so a changed hash function shows up here as
    // the cause and not just as fields out of order.
    for (const auto& [text, hash] : vectors)
        EXPECT_EQ(hash, StringData::Hasher()(StringData(text))) << text;

    struct Case {
        const char* spec;
        const char* out;
    };
    // The first spec names t, loc, s, but slots 14, 11 and 7 put s first and t last. In the
    // second, both names fall in slot 13 of 20; a hash in that slot goes to 13 or 33 of 40, which
    // places score before dist whatever the order of the spec.
    const std::vector<Case> cases = {
        {"{t: {$meta: 'textScore'}, loc: {$meta: 'diskloc'}, s: {$meta: 'textScore'}}",
         "{a: 1, s: 0.0, loc: {file: 0, offset: 16}, t: 0.0}"},
        // "score" and "dist" share slot 13 of 20: the table doubles.
        {"{dist: {$meta: 'geoNearDistance'}, score: {$meta: 'textScore'}}", "{a: 1, score: 0.0, dist: 2.0}"},
    };
    for (const Case& c : cases) {
        ProjectionExec exec(fromjson(c.spec), nullptr);
        Member m("{a: 1}", DiskLoc(0, 16));
        // Attached for each case, though only the second spec asks for it. No text score is
        // attached, hence the 0.0 values.
        m.member.addComputed(std::make_unique<GeoDistanceComputedData>(2.0));
        expectSameDocument(fromjson(c.out), projectMember(exec, &m.member, c.spec), c.spec);
    }
}

TEST(ProjectionExecTest, MalformedProjectionsAreInternalAssertions) {
    // The limits are narrow: {$slice: [1, 0]} is refused for its zero limit although {$slice: 0}
    // is valid, and the array form needs both numbers.
    const std::vector<const char*> specs = {
        "{a: {$slice: 1, b: 1}}", "{a: {}}",          "{a: {$slice: 'x'}}", "{a: {$slice: [1]}}",
        "{a: {$slice: [1, 0]}}",  "{a: {$meta: 1}}",  "{a: {$meta: 'no'}}", "{a: {$nope: 1}}",
        "{a: {$elemMatch: {$nope: 1}}}",
    };
    for (const char* spec : specs) {
        // The constructor does the parsing, so building the object is the whole test and no
        // document is needed.
        auto thrown = unittest::thrownException([&] { ProjectionExec exec(fromjson(spec), nullptr); });
        ASSERT_TRUE(thrown.has_value()) << spec;
        EXPECT_EQ(0, thrown->code) << spec;
    }
}

TEST(ProjectionExecTest, MembersTheProjectionCannotReadAreInternalAssertions) {
    // Lives outside the table because the rows and the projections built from them hold only a
    // pointer to its expression.
    ParsedFilter query("{a: 5}");
    struct Case {
        const char* label;
        const char* spec;
        const MatchExpression* query;
        WorkingSetMember::State state;
    };
    // These end in an exception where the data errors above return a Status. 'a.b' is not a
    // top-level inclusion, so index keys cannot serve it and a document is required. The query {a:
    // 5} does not match [1, 2], so there is no matched position to look for.
    const std::vector<Case> cases = {
        {"no document", "{'a.b': 1}", nullptr, WorkingSetMember::LOC_AND_IDX},
        {"positional without a query", "{'a.$': 1}", nullptr, WorkingSetMember::OWNED_OBJ},
        {"positional query that does not match", "{'a.$': 1}", query.get(), WorkingSetMember::OWNED_OBJ},
    };
    for (const Case& c : cases) {
        ProjectionExec exec(fromjson(c.spec), c.query);
        Member m("{a: [1, 2]}");
        // Overrides the state the constructor set. In the first row the document is still there,
        // so it is the state, not an empty document, that makes the transform refuse.
        m.member.state = c.state;
        // The Status is dropped on purpose: only an exception counts, and a returned error would
        // fail the check below.
        auto thrown = unittest::thrownException([&] { static_cast<void>(exec.transform(&m.member)); });
        ASSERT_TRUE(thrown.has_value()) << c.label;
        EXPECT_EQ(0, thrown->code) << c.label;
    }
}

}  // namespace
}  // namespace telvo
