/*
 * Runs small JSON specs through ParsedProjection::make and compares the outcome with tables of
 * expected values. The local make parses the query into a match tree and returns status and
 * projection together, so one helper serves both accepted and refused specs. The spec of the
 * current row is put in the trace, which tells which row failed.
 */
#include "telvo/db/query/parsed_projection.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {
namespace {

struct Parsed {
    Status status = Status::OK();
    std::unique_ptr<ParsedProjection> projection;
};

Parsed make(const char* spec, const char* query = "{}") {
    const BSONObj queryObj = fromjson(query);
    StatusWithMatchExpression tree = MatchExpressionParser::parse(queryObj);
    EXPECT_TRUE(tree.isOK());
    Parsed parsed;
    // The tree and the spec object die with this call. The result may outlive them because make
    // only reads the tree, and the projection shares the spec's owned buffer.
    parsed.status = ParsedProjection::make(fromjson(spec), tree.getValue().get(), &parsed.projection);
    return parsed;
}

// A comma follows each name, so an empty list gives an empty string, and order and repeats stay
// visible.
std::string joined(const std::vector<std::string>& fields) {
    std::string result;
    for (const std::string& field : fields)
        result += field + ",";
    return result;
}

// In the indexKey row that projection outweighs both the geoNear request and the plain field: no
// fields, no distance. {_id: 0} excludes only _id, so everything else is still wanted and the
// whole document is needed.
TEST(ParsedProjectionTest, WhatThePlannerNeeds) {
    struct Case {
        const char* spec;
        bool wholeDocument;
        const char* fields;
        bool distance;
        bool point;
    } cases[] = {
        {"{a: 1}", false, "_id,a,", false, false},
        {"{a: 1, _id: 0}", false, "a,", false, false},
        {"{_id: 1, a: 1}", false, "_id,_id,a,", false, false},
        {"{a: true}", false, "_id,a,", false, false},
        {"{a: 0}", true, "", false, false},
        {"{'a.b': 1}", true, "", false, false},
        {"{a: {$slice: 1}}", true, "", false, false},
        {"{_id: 0}", true, "", false, false},
        {"{x: {$meta: 'indexKey'}, d: {$meta: 'geoNearDistance'}, a: 1}", false, "", false, false},
        {"{d: {$meta: 'geoNearDistance'}, p: {$meta: 'geoNearPoint'}}", true, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Parsed parsed = make(c.spec);
        ASSERT_TRUE(parsed.status.isOK()) << parsed.status.toString();
        EXPECT_EQ(parsed.projection->needsWholeDocument(), c.wholeDocument);
        EXPECT_EQ(joined(parsed.projection->fieldsNeeded()), c.fields);
        EXPECT_EQ(parsed.projection->returnsGeoNearDistance(), c.distance);
        EXPECT_EQ(parsed.projection->returnsGeoNearPoint(), c.point);
    }
}

// make reports the first broken rule it meets, so a row must not break another one earlier. In the
// row with a.$ and b.$ the query tests both fields, so the refusal comes from the second
// positional field and not from a missing match.
TEST(ParsedProjectionTest, Refusals) {
    struct Case {
        const char* spec;
        const char* query;
        const char* error;
    } cases[] = {
        {"{x: {}}", "{}", ">1 field in obj: {}"},
        {"{x: {$slice: [1]}}", "{}", "$slice array wrong size"},
        {"{x: {$slice: [1, 0]}}", "{}", "$slice limit must be positive"},
        {"{x: {$slice: 'a'}}", "{}", "$slice only supports numbers and [skip, limit] arrays"},
        {"{x: {$elemMatch: 1}}", "{}", "elemMatch: Invalid argument, object required."},
        {"{'x.y': {$elemMatch: {a: 1}}}", "{}", "Cannot use $elemMatch projection on a nested field."},
        {"{'x.y': {$meta: 'textScore'}}", "{}", "field for $meta cannot be nested"},
        {"{x: {$meta: 1}}", "{}", "unexpected argument to $meta in proj"},
        {"{x: {$meta: 'foo'}}", "{}", "unsupported $meta operator: foo"},
        {"{x: {$bad: 1}}", "{}", "Unsupported projection option: x: { $bad: 1 }"},
        {"{a: 1, b: 0}", "{}", "Projection cannot have a mix of inclusion and exclusion."},
        {"{'a.$': 0}", "{a: 1}", "Cannot exclude array elements with the positional operator."},
        {"{'a.$': 1, 'b.$': 1}", "{a: 1, b: 1}", "Cannot specify more than one positional proj. per query."},
        {"{x: {$elemMatch: {a: 1}}, 'a.$': 1}", "{a: 1}", "Cannot specify positional operator and $elemMatch."},
        {"{'a.$.b.$': 1}", "{a: 1}", "Positional projection 'a.$.b.$' contains the positional operator more than once."},
        {"{'a.$': 1}", "{b: 1}", "Positional projection 'a.$' does not match the query document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Parsed parsed = make(c.spec, c.query);
        EXPECT_EQ(parsed.status.code(), ErrorCode::BadValue);
        EXPECT_EQ(parsed.status.reason(), c.error);
        EXPECT_EQ(parsed.projection, nullptr);
    }
    // Only the leading a has to match: the query's a.c, in the second branch of $or, is enough for
    // a.b.$.
    EXPECT_TRUE(make("{'a.b.$': 1}", "{$or: [{b: 1}, {'a.c': 1}]}").status.isOK());
}

}  // namespace
}  // namespace telvo
