/*
 * Checks the geo nodes from query text to match result: parsing, debug text, refusals, matching,
 * cloning and start-up installation. Most tests go through MatchExpressionParser using the
 * fixture's two helpers, which store the current query document in _query because a tree may view
 * its text. Each helper call replaces that document, and some tests rely on this to show that geo
 * nodes live on their own raw document. The last test does without the fixture, since it needs the
 * geo slot empty before it runs the registered initializer.
 */
#include "telvo/db/matcher/expression_geo.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_parser_extensions.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/initializer.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// Every test parses with the geo parser in its slot and the others empty.
class GeoExpressionTest : public ::testing::Test {
protected:
    // The query is kept alive for the tree's views.
    std::unique_ptr<MatchExpression> parsed(const std::string& json) {
        _query = fromjson(json);
        StatusWithMatchExpression result = MatchExpressionParser::parse(_query);
        EXPECT_TRUE(result.isOK()) << json << ": " << result.getStatus().reason();
        // A failed parse gives null after a non-fatal expectation, because a gtest ASSERT cannot
        // be used in a function that returns a value. Callers that go on to use the tree should
        // check it first.
        return result.isOK() ? std::move(result.getValue()) : nullptr;
    }
    std::string refusal(const std::string& json) {
        _query = fromjson(json);
        StatusWithMatchExpression result = MatchExpressionParser::parse(_query);
        // An unexpected success comes back as text that equals no expected reason, so the failing
        // comparison prints the tree that was built.
        if (result.isOK())
            return "parsed: " + result.getValue()->toString();
        EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code()) << json;
        return result.getStatus().reason();
    }

private:
    // gtest builds a new fixture for every test, so this object and the hooks it sets last for one
    // test only.
    ScopedParseHooks _hooks{parseGeoOperator, nullptr, nullptr};
    BSONObj _query;
};

TEST_F(GeoExpressionTest, GeoOperatorsBecomeGeoNodesCarryingTheirRawDocument) {
    // Without $maxDistance the limit prints as the largest double. The two spaces after GEONEAR
    // are the node's own and one that starts the query's text. In the last row $gt becomes a leaf
    // of its own under $and, yet the geo node's raw text still shows the whole operator document,
    // $gt included.
    const struct {
        std::string query;
        std::string debug;
    } rows[] = {
        {"{loc: {$near: [0, 0], $maxDistance: 5}}", "GEONEAR  field=loc maxdist=5 isNearSphere=0\n"},
        {"{loc: {$near: [0, 0]}}", "GEONEAR  field=loc maxdist=1.79769e+308 isNearSphere=0\n"},
        {"{'a.b': {$nearSphere: [0, 0]}}", "GEONEAR  field=a.b maxdist=1.79769e+308 isNearSphere=1\n"},
        {"{loc: {$geoNear: {$geometry: {type: 'Point', coordinates: [1, 2]}, $maxDistance: 100}}}",
         "GEONEAR  field=loc maxdist=100 isNearSphere=0\n"},
        {"{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}",
         "GEO raw = " + fromjson("{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}").toString() + "\n"},
        {"{loc: {$geoIntersects: {$geometry: {type: 'Point', coordinates: [1, 2]}}}}",
         "GEO raw = " + fromjson("{loc: {$geoIntersects: {$geometry: {type: 'Point', coordinates: [1, 2]}}}}")
                            .toString() +
             "\n"},
        {"{loc: {$geoWithin: {$geometry: {type: 'Polygon', coordinates: [[[0, 0], [0, 1], [1, 1], [0, 0]]]}}, "
         "$gt: 1}}",
         "$and\n    GEO raw = " +
             fromjson("{loc: {$geoWithin: {$geometry: {type: 'Polygon', coordinates: [[[0, 0], [0, 1], [1, 1], "
                      "[0, 0]]]}}, $gt: 1}}")
                 .toString() +
             "\n    loc $gt 1\n"},
    };
    for (const auto& row : rows) {
        const std::unique_ptr<MatchExpression> tree = parsed(row.query);
        ASSERT_TRUE(tree);
        EXPECT_EQ(row.debug, tree->toString()) << row.query;
    }

    const std::unique_ptr<MatchExpression> near = parsed("{loc: {$near: [1, 2], $maxDistance: 5}}");
    // The kind is asserted before the static_cast, which checks nothing itself.
    ASSERT_EQ(MatchExpression::GEO_NEAR, near->matchType());
    const auto& nearNode = static_cast<const GeoNearMatchExpression&>(*near);
    EXPECT_EQ(fromjson("{loc: {$near: [1, 2], $maxDistance: 5}}").toString(), nearNode.getRawObj().toString());
    EXPECT_EQ("loc", nearNode.path());
    EXPECT_EQ("loc", nearNode.getData().field);
    EXPECT_EQ(5, nearNode.getData().maxDistance);
    // For $near: [1, 2] the second number is y.
    EXPECT_EQ(2, nearNode.getData().centroid.flatPoint.y);

    // $within, the older spelling, has to give the same node kind and predicate as $geoWithin.
    const std::unique_ptr<MatchExpression> within = parsed("{loc: {$within: {$center: [[0, 0], 1]}}}");
    ASSERT_EQ(MatchExpression::GEO, within->matchType());
    const auto& withinNode = static_cast<const GeoMatchExpression&>(*within);
    EXPECT_EQ("loc", withinNode.getGeoQuery().getField());
    EXPECT_EQ(GeoQuery::WITHIN, withinNode.getGeoQuery().getPred());
    EXPECT_TRUE(withinNode.getGeoQuery().getGeometry().hasFlatRegion());
}

TEST_F(GeoExpressionTest, MalformedGeoQueriesAreRefused) {
    // A $box query followed by $gt is refused, whereas the $geometry query with $gt in the test
    // above parses. The point at 500 fails because that is no longitude.
    const struct {
        std::string query;
        std::string reason;
    } rows[] = {
        {"{loc: {$near: 5}}", "bad geo near query"},
        {"{loc: {$near: [1]}}", "bad geo near query"},
        {"{loc: {$near: {$geometry: {type: 'Point', coordinates: [1, 2]}}, $maxDistance: 1}}",
         "bad geo near query"},
        {"{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}, $gt: 1}}", "bad geo query"},
        {"{loc: {$geoWithin: {$box: 5}}}", "bad geo query"},
        {"{loc: {$geoIntersects: {$geometry: {type: 'Point', coordinates: [500, 2]}}}}", "bad geo query"},
        // Led by a distance holding a document: the near peek is refused, and
        // the fields are then parsed one by one.
        {"{loc: {$maxDistance: {a: 1}}}", "not handled: $maxDistance"},
        {"{loc: {$maxDistance: [1, 2], $near: [0, 0]}}", "not handled: $maxDistance"},
        {"{loc: {$minDistance: {a: 1}}}", "unknown operator: $minDistance"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.reason, refusal(row.query)) << row.query;

    // The query parsers' own refusals pass through.
    const auto thrown = unittest::thrownException([&] { refusal("{loc: {$near: [1, 2], $maxDistance: -1}}"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16896, thrown->code);
}

TEST_F(GeoExpressionTest, AnOperatorDocumentLedByADistanceIsABadNearQuery) {
    // The hook is called directly here. Through the full parser its refusal would not show,
    // because the field-by-field parse that follows reports a reason of its own.
    for (const char* json : {"{$maxDistance: {a: 1}}", "{$minDistance: [1, 2]}"}) {
        const BSONObj section = fromjson(json);
        // The type comes from the document's first field, so each document is paired with the
        // operator that really leads it.
        const int code = section.firstElement().matchOperator(0);
        StatusWithMatchExpression result = parseGeoOperator("loc", code, section);
        ASSERT_FALSE(result.isOK()) << json;
        EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code()) << json;
        EXPECT_EQ("bad geo near query", result.getStatus().reason()) << json;
    }
}

TEST_F(GeoExpressionTest, WithinNodesTestTheGeometryOfEachValue) {
    const std::unique_ptr<MatchExpression> box = parsed("{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}");
    // This second parse replaces the query document behind box, which goes on matching below
    // through its own raw document.
    const std::unique_ptr<MatchExpression> near = parsed("{loc: {$near: [0, 0]}}");
    // The box includes its border, as the corner at 10, 10 shows. Numbers, strings, documents
    // without a geometry and a missing field are all plain non-matches.
    const struct {
        const char* document;
        bool inBox;
    } rows[] = {
        {"{loc: [5, 5]}", true},
        {"{loc: {x: 10, y: 10}}", true},
        {"{loc: [11, 5]}", false},
        {"{loc: 5}", false},
        {"{loc: 'here'}", false},
        {"{loc: {foo: 1}}", false},
        {"{loc: {type: 'Point', coordinates: [5, 5]}}", true},
        {"{other: [5, 5]}", false},
    };
    for (const auto& row : rows) {
        const BSONObj document = fromjson(row.document);
        EXPECT_EQ(row.inBox, box->matchesBSON(document)) << row.document;
    }
    // The near node accepts even values that are no location, so a match says nothing about
    // distance.
    for (const char* value : {"{loc: 5}", "{loc: 'here'}", "{loc: [500, 500]}"})
        EXPECT_TRUE(near->matchesBSON(fromjson(value))) << value;
}

// A tag with constant text, which makes it visible in the debug string whether a clone carried its
// tag along.
class FixedTag : public MatchExpression::TagData {
public:
    void debugString(StringBuilder* builder) const override {
        *builder << "tagged";
    }
    TagData* clone() const override {
        return new FixedTag();
    }
};

TEST_F(GeoExpressionTest, ClonesKeepQueryAndTagButAreNeverEquivalent) {
    for (const char* json : {"{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}", "{loc: {$near: [0, 0]}}"}) {
        const std::unique_ptr<MatchExpression> original = parsed(json);
        original->setTag(new FixedTag());
        const std::unique_ptr<MatchExpression> copy = original->shallowClone();
        EXPECT_EQ(original->toString(), copy->toString()) << json;
        // Equal strings alone would also pass if both tags were missing, so the tag's text is
        // looked for as well.
        EXPECT_NE(std::string::npos, copy->toString().find(" tagged\n")) << json;
        EXPECT_EQ(original->path(), copy->path()) << json;
        EXPECT_FALSE(original->equivalent(copy.get())) << json;
        EXPECT_FALSE(original->equivalent(original.get())) << json;
    }
    // A copy outlives its original and the query document.
    std::unique_ptr<MatchExpression> box = parsed("{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}");
    const std::unique_ptr<MatchExpression> copy = box->shallowClone();
    box.reset();
    // Called only for its side effect: it overwrites _query. With the original gone too, the copy
    // has nothing left but what it holds itself.
    parsed("{other: {$near: [1, 1]}}");
    EXPECT_EQ("loc", copy->path());
    EXPECT_TRUE(copy->matchesBSON(fromjson("{loc: [5, 5]}")));
}

TEST(GeoParserInitializerTest, InstallsTheGeoParserIntoAnEmptySlot) {
    const ScopedParseHooks emptySlots(nullptr, nullptr, nullptr);
    // Looks the function up by its registered name and runs it by hand, so no other initializer is
    // executed. It ignores its context, so empty arguments and an empty environment are enough.
    const InitializerFunction install =
        getGlobalInitializer().getInitializerDependencyGraph().getInitializerFunction(
            kGeoParserInitializerName.toString());
    ASSERT_TRUE(install);
    const InitializerContext::ArgumentVector arguments;
    const InitializerContext::EnvironmentMap environment;
    InitializerContext context(arguments, environment);
    ASSERT_TRUE(install(&context).isOK());
    const BSONObj query = fromjson("{loc: {$near: [0, 0]}}");
    StatusWithMatchExpression result = MatchExpressionParser::parse(query);
    ASSERT_TRUE(result.isOK()) << result.getStatus().reason();
    EXPECT_EQ(MatchExpression::GEO_NEAR, result.getValue()->matchType());
}

}  // namespace
}  // namespace telvo
