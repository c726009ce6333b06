/*
 * Checks how object expressions parse, project documents, evaluate as operands, serialize and
 * report what they depend on. The projection table runs through one fixture path: a spec is parsed
 * as a top-level projection, applied to a document both as parsed and after optimize(), and the
 * two printed results are compared before one goes back to the test. The flags given to
 * ObjectParseContext decide which specs are legal, so the error table states for each spec whether
 * it is parsed at top level. Failures are matched by numeric code, and in one case by message
 * text.
 */
#include <gtest/gtest.h>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/db/pipeline/expression_test_support.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using bson_test::codeOf;
using bson_test::messageOf;

class ExpressionObjectFixture : public ExpressionTestBase {
protected:

    // The spec is stored in the fixture before parsing, so its BSON outlives this call along with
    // the returned node.
    boost::intrusive_ptr<ExpressionObject> parseProjection(const char* json) {
        _specs.push_back(fromjson(json));
        ObjectParseContext top(ObjectParseContext::kDocumentOk | ObjectParseContext::kTopLevel |
                               ObjectParseContext::kInclusionOk);
        ExpressionHandle parsed = Expression::parseObject(_specs.back(), &top, _vps);
        auto* object = dynamic_cast<ExpressionObject*>(parsed.get());
        EXPECT_NE(object, nullptr) << json;
        // The returned intrusive_ptr takes its own reference before the local handle lets go, so
        // the node survives the return.
        return object;
    }

    // The projection of the document, before and after optimization; the
    // two must agree.
    std::string project(const char* projection, const char* documentJson) {
        std::string results[2];
        // Pass 0 projects with the tree as parsed and pass 1 with the optimized one. Each pass
        // parses afresh, so optimize() cannot touch the tree that gave the first result.
        for (int optimized = 0; optimized < 2; ++optimized) {
            boost::intrusive_ptr<ExpressionObject> object = parseProjection(projection);
            if (optimized)
                object = dynamic_cast<ExpressionObject*>(object->optimize().get());
            const Document input(fromjson(documentJson));
            Variables vars(_idGenerator.getIdCount(), input);
            EditableDocument out(object->getSizeHint());
            object->addToDocument(out, input, &vars);
            results[optimized] = out.freeze().toString();
        }
        // Comparing printed text makes field order part of the check, not just field values.
        EXPECT_EQ(results[0], results[1]) << projection << " on " << documentJson;
        return results[0];
    }

};

struct ProjectionCase {
    const char* projection;
    const char* document;
    const char* expected;
};

// Kept fields follow the input's order, and a computed field takes the place of an input field of
// the same name or else goes last: a lands before b in the first row but after _id in the second.
// In the array row the scalar 3 and the nested [4] disappear, while {c: 5} stays as an empty
// object. A scalar a is dropped under {b: 1}, yet becomes {c: 5} once the nested spec also
// computes c.
TEST_F(ExpressionObjectFixture, ProjectionsTable) {
    const ProjectionCase cases[] = {
        {"{b: 1, a: {$literal: 3}}", "{_id: 7, a: 5, b: 6, c: 8}", "{_id: 7, a: 3, b: 6}"},
        {"{b: 1, a: {$literal: 3}}", "{b: 6, _id: 7}", "{b: 6, _id: 7, a: 3}"},
        {"{_id: 0, x: '$a'}", "{_id: 1, a: 2}", "{x: 2}"},
        {"{_id: false, x: '$a'}", "{_id: 1}", "{}"},
        {"{a: {b: 1}}", "{a: [{b: 1, c: 2}, 3, [4], {c: 5}]}", "{a: [{b: 1}, {}]}"},
        {"{a: {b: 1}}", "{a: 7}", "{}"},
        {"{a: {b: 1}}", "{}", "{}"},
        {"{a: {b: 1}}", "{a: {c: 1}}", "{a: {}}"},
        {"{a: {b: 1}}", "{a: {_id: 5, b: 1}}", "{a: {b: 1}}"},
        {"{a: {b: 1, c: '$x'}}", "{a: 7, x: 5}", "{a: {c: 5}}"},
        {"{a: {b: 1, c: '$x'}}", "{a: {b: 2, d: 3}, x: 5}", "{a: {b: 2, c: 5}}"},
        {"{'a.b': 1, 'a.c': 1}", "{a: {b: 1, c: 2, d: 3}}", "{a: {b: 1, c: 2}}"},
        {"{z: 1}", "{_id: 1}", "{_id: 1}"},
    };
    for (const ProjectionCase& c : cases)
        EXPECT_EQ(project(c.projection, c.document), Document(fromjson(c.expected)).toString())
            << c.projection << " on " << c.document;
}

// Here the order comes from the spec, not the input: x precedes y although the document holds b
// before a. A missing path leaves its field out, and the result is still a document.
TEST_F(ExpressionObjectFixture, OperandObjectsEvaluateToDocuments) {
    Variables vars(0, Document(fromjson("{b: 1, a: 2}")));
    EXPECT_EQ(parse("{x: '$missing'}")->evaluateInternal(&vars).toString(), "{}");
    EXPECT_EQ(parse("{x: '$a', y: '$b'}")->evaluateInternal(&vars).toString(), "{x: 2, y: 1}");
    EXPECT_EQ(parse("{}")->evaluateInternal(&vars).toString(), "{}");
}

struct ObjectErrorCase {
    const char* spec;
    // True adds both kTopLevel and kInclusionOk; false leaves kDocumentOk alone.
    bool topLevel;
    int code;
};

// Some codes depend on position as well as content. A $ operator after a plain field gives 15983,
// but a plain field after an operator gives 15990; likewise the two orders of 'a.b' and a give
// 16400 and 16401. Excluding _id fails only in the nested row, since ProjectionsTable uses it at
// top level.
TEST_F(ExpressionObjectFixture, ObjectErrorsTable) {
    const ObjectErrorCase cases[] = {
        {"{$literal: 1}", true, 16404},
        {"{a: 1, $literal: 1}", true, 15983},
        {"{$literal: 1, b: 1}", false, 15990},
        {"{$literal: 1, $const: 2}", false, 15983},
        {"{'a.b': '$x'}", false, 16405},
        {"{a: 0}", true, 16406},
        {"{_id: 0}", false, 16406},
        {"{a: true}", false, 16420},
        {"{'': 1}", true, 15998},
        {"{'a..b': 1}", true, 15998},
        {"{a: null}", true, 15992},
        {"{a: []}", false, 15992},
        {"{a: 'text'}", true, 16873},
        {"{'a.b': 1, a: '$x'}", true, 16400},
        {"{a: '$x', 'a.b': 1}", true, 16401},
        {"{a: 1, a: 1}", true, 16400},
    };
    for (const ObjectErrorCase& c : cases) {
        const int flags = ObjectParseContext::kDocumentOk |
            (c.topLevel ? ObjectParseContext::kTopLevel | ObjectParseContext::kInclusionOk : 0);
        ObjectParseContext ctx(flags);
        EXPECT_EQ(codeOf([&] { Expression::parseObject(fromjson(c.spec), &ctx, _vps); }), c.code) << c.spec;
    }
    ObjectParseContext top(ObjectParseContext::kDocumentOk | ObjectParseContext::kTopLevel);
    EXPECT_EQ(messageOf([&] { Expression::parseObject(fromjson("{a: new Date(1)}"), &top, _vps); }),
              "disallowed field type Date in object expression (at 'a')");
}

TEST_F(ExpressionObjectFixture, SerializesDottedNamesAsNestedObjects) {
    BSONObjBuilder builder;
    // The result is written under the name p, so the check below unwraps one level before
    // comparing. Inclusions come back as booleans, and _id leads although the spec lists it
    // second.
    parseProjection("{'a.b': 1, _id: 0, c: '$d'}")->serialize(false).addToBsonObj(builder, "p");
    EXPECT_EQ(builder.obj().firstElement().embeddedObject().toString(),
              fromjson("{_id: false, a: {b: true}, c: '$d'}").toString());
}

TEST_F(ExpressionObjectFixture, DependenciesAndSimplicity) {
    DependencyTracker deps;
    std::vector<std::string> path;
    boost::intrusive_ptr<ExpressionObject> projection = parseProjection("{'a.b': 1, c: '$d.e', f: {g: 1}}");
    projection->addDependencies(&deps, &path);
    // _id is reported although the projection never names it. Nested inclusions appear as full
    // leaf paths, and the computed c contributes the path it reads, d.e, not its own name.
    EXPECT_EQ(deps.fields, (std::set<std::string>{"_id", "a.b", "d.e", "f.g"}));
    EXPECT_FALSE(projection->isSimple());
    EXPECT_TRUE(parseProjection("{a: 1, b: {c: 1}}")->isSimple());

    DependencyTracker operandDeps;
    ObjectParseContext nested(ObjectParseContext::kDocumentOk | ObjectParseContext::kInclusionOk);
    const ExpressionHandle withInclusion = Expression::parseObject(fromjson("{a: 1}"), &nested, _vps);
    // Parsing accepts the inclusion because the flag is set, but asking for dependencies without a
    // path, as for an operand, raises 16407.
    EXPECT_EQ(codeOf([&] { withInclusion->addDependencies(&operandDeps); }), 16407);
}

}  // namespace
}  // namespace telvo
