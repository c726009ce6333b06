/*
 * Tests the query planner from query text to finished plan, and the rebuilding of plans from
 * cached data. The plan tables send each case along one path: canonicalize builds the query,
 * paramsFor the index list, QueryPlanner::plan the solutions, and outline cuts a solution's
 * printed text down to one comparable line. The geo tests need the parser that their fixture
 * installs before a query is parsed. The cache tests plan a query, wrap one solution's cache data
 * as a cached entry, and give it to planFromCache with the same query, which must yield the same
 * plan, or with another, which must be refused.
 */
#include "telvo/db/query/query_planner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/plan_ranker.h"

namespace telvo {
namespace {

// The tables fill the members by position, sparse before multikey: {"{a: 1}", true} is a sparse
// index and {"{a: 1}", false, true} a multikey one. Swapping the two members would silently change
// what those cases test.
struct PlannerIndexSpec {
    const char* keyPattern;
    bool sparse = false;
    bool multikey = false;
};

// One planning request: the query's parts as JSON text ("" for none).
struct Request {
    const char* query = "{}";
    const char* sort = "";
    const char* proj = "";
    long long skip = 0;
    // A negative limit is a hard one: -10 puts a limit of 10 into the plan, whereas 10 adds none
    // to an indexed scan. A near search does take a positive 5 as its wanted count.
    long long limit = 0;
    const char* hint = "";
    const char* min = "";
    const char* max = "";
    bool snapshot = false;
};

// An empty text becomes an empty object without going through the parser, which is how a Request
// marks a part the query does not have.
BSONObj json(const char* text) {
    return *text ? fromjson(text) : BSONObj();
}

std::unique_ptr<CanonicalQuery> canonicalize(const Request& request) {
    std::unique_ptr<CanonicalQuery> query;
    const Status status = CanonicalQuery::canonicalize("test.c", json(request.query), json(request.sort),
                                                       json(request.proj), request.skip, request.limit,
                                                       json(request.hint), json(request.min),
                                                       json(request.max), request.snapshot, &query);
    // A non-fatal check, because the ASSERT macros of GoogleTest return without a value and so
    // cannot stand in a function that returns the query.
    EXPECT_TRUE(status.isOK()) << status.toString();
    return query;
}

// Builds one index entry per spec, in the order given, which is the order the planner numbers them
// by. Each entry is named from its fields and values, so {a: 1, b: 1} becomes a_1_b_1; the case
// that hints by the name b_1 depends on this form.
QueryPlannerParams paramsFor(const std::vector<PlannerIndexSpec>& indexes, std::uint64_t options) {
    QueryPlannerParams params;
    params.options = options;
    for (const PlannerIndexSpec& spec : indexes) {
        const BSONObj keyPattern = fromjson(spec.keyPattern);
        std::string name;
        BSONObjIterator it(keyPattern);
        while (it.hasMore()) {
            const BSONElement elt = it.next();
            name += (name.empty() ? "" : "_") + std::string(elt.fieldName()) + "_" + elt.toString(false);
        }
        // The constructor takes multikey before sparse, the reverse of PlannerIndexSpec; both are
        // bool, so a swap would still compile. The empty last argument leaves the index without a
        // description.
        params.indices.emplace_back(keyPattern, spec.multikey, spec.sparse, name, BSONObj());
    }
    return params;
}

// A solution's text reduced to its nodes in pre-order, each with the lines
// that tell plans apart: "FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]".
std::string outline(const QuerySolution& solution) {
    // A line counts as a node only if it equals one of these names in full once its dashes are
    // gone, so a label such as "Child 0:" is dropped. A node type missing from the list would
    // vanish from the outline, and its details would be added to the node before it.
    static const char* const kNodeNames[] = {
        "COLLSCAN", "AND_HASH", "AND_SORTED", "OR", "MERGE_SORT", "FETCH", "SHARDING_FILTER", "KEEP_MUTATIONS",
        "LIMIT", "PROJ", "SORT", "SKIP", "IXSCAN", "TEXT", "GEO_2D", "GEO_NEAR_2D", "GEO_NEAR_2DSPHERE",
        "DISTINCT", "COUNT"};
    // Matched as prefixes of a line. The text behind the prefix is kept, apart from a direction of
    // -1, which becomes the word reversed; a forward scan leaves no mark. The spelling, down to
    // "skip= " without a space before the sign, has to agree with what the solution prints.
    static const char* const kDetails[] = {"keyPattern = ", "bounds = ", "pattern = ", "limit = ", "skip= ",
                                           "proj = ", "direction = -1"};
    std::istringstream lines(solution.toString());
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        // Nesting shows as leading dashes, which are cut here, so the outline keeps the order of
        // nodes but not their depth. A line that is empty or all dashes has no other character,
        // and taking its size as the start gives an empty text instead of an exception from
        // substr.
        const std::string text = line.substr(line.find_first_not_of('-') == std::string::npos
                                                 ? line.size()
                                                 : line.find_first_not_of('-'));
        bool isNode = false;
        for (const char* name : kNodeNames)
            isNode = isNode || text == name;
        if (isNode) {
            out += (out.empty() ? "" : " > ") + text;
            continue;
        }
        for (const char* detail : kDetails) {
            if (text.rfind(detail, 0) == 0) {
                out += " " + (std::string(detail) == "direction = -1" ? std::string("reversed")
                                                                       : text.substr(std::string(detail).size()));
            }
        }
    }
    return out;
}

// One row of a plan table: a request, the indexes and options it is planned with, and the outlines
// wanted. An empty expected list means that planning succeeds and yields no solution, not that it
// fails; failing requests have tests of their own.
struct PlanCase {
    const char* what;
    Request request;
    std::vector<PlannerIndexSpec> indexes;
    std::uint64_t options = QueryPlannerParams::DEFAULT;
    std::vector<std::string> expected = {};
};

// Turns the solutions into text while the query is still alive, so the caller gets plain strings
// that depend on neither. The planner's order is kept, because it is part of what the tables
// check.
std::vector<std::string> planOutlines(const PlanCase& c) {
    std::unique_ptr<CanonicalQuery> query = canonicalize(c.request);
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    const Status status = QueryPlanner::plan(*query, paramsFor(c.indexes, c.options), &solutions);
    EXPECT_TRUE(status.isOK()) << status.toString();
    std::vector<std::string> outlines;
    for (const std::unique_ptr<QuerySolution>& solution : solutions)
        outlines.push_back(outline(*solution));
    return outlines;
}

// Writes a query on a with the values 1 to count: inList(3) is {a: {$in: [1, 2, 3]}}.
std::string inList(int count) {
    std::string list = "{a: {$in: [";
    for (int i = 1; i <= count; ++i)
        list += (i > 1 ? ", " : "") + std::to_string(i);
    return list + "]}}";
}

// Each row fixes the complete list of plans, so a lost plan, an extra one or a changed order fails
// it. Outlines read from the root down: in "FETCH > IXSCAN" the fetch takes its input from the
// scan. After an OR or a MERGE_SORT, the scans that follow are its children side by side, as an
// outline has no depth.
TEST(QueryPlannerTest, PlansTable) {
    const std::string in51 = inList(51);
    // Skip and limit decide the number after a SORT. With skip 5 and limit -10 the sort has to
    // keep 5 + 10 = 15 documents, since the SKIP above it throws five away. With skip 2147483647
    // the sum passes the largest 32-bit int, and the sort gets 0, which means no limit. Without a
    // sort the plan has LIMIT 10 over SKIP 5, so the limit counts what the skip lets through.
    const PlanCase cases[] = {
        {.what = "equality on an index",
         .request = {.query = "{a: 5}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "$in with a sort on the next index field splits into merged point scans",
         .request = {.query = "{a: {$in: [1, 2, 3]}}", .sort = "{b: 1}"},
         .indexes = {{"{a: 1, b: 1}"}},
         .expected = {"FETCH > MERGE_SORT"
                      " > IXSCAN { a: 1, b: 1 } field #0['a']: [1, 1], field #1['b']: [MinKey, MaxKey]"
                      " > IXSCAN { a: 1, b: 1 } field #0['a']: [2, 2], field #1['b']: [MinKey, MaxKey]"
                      " > IXSCAN { a: 1, b: 1 } field #0['a']: [3, 3], field #1['b']: [MinKey, MaxKey]"}},
        {.what = "a descending sort is not the index suffix: blocking sort",
         .request = {.query = "{a: {$in: [1, 2, 3]}}", .sort = "{b: -1}"},
         .indexes = {{"{a: 1, b: 1}"}},
         .expected = {"SORT { b: -1 } 0 > FETCH > IXSCAN { a: 1, b: 1 } field #0['a']: [1, 1], [2, 2], [3, 3], "
                      "field #1['b']: [MinKey, MaxKey]"}},
        {.what = "a range reversed for a descending sort",
         .request = {.query = "{a: {$gt: 5}}", .sort = "{a: -1}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } reversed field #0['a']: [inf, 5)"}},
        {.what = "blocking sort with skip and hard limit",
         .request = {.query = "{a: 5}", .sort = "{b: 1}", .skip = 5, .limit = -10},
         .indexes = {{"{a: 1}"}},
         .expected = {"SKIP 5 > SORT { b: 1 } 15 > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "a skip and limit past the int range sort without a limit",
         .request = {.query = "{a: 5}", .sort = "{b: 1}", .skip = 2147483647, .limit = -10},
         .indexes = {{"{a: 1}"}},
         .expected = {"SKIP 2147483647 > SORT { b: 1 } 0 > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "hard limit without sort",
         .request = {.query = "{a: 5}", .skip = 5, .limit = -10},
         .indexes = {{"{a: 1}"}},
         .expected = {"LIMIT 10 > SKIP 5 > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "a positive count adds no limit",
         .request = {.query = "{a: 5}", .limit = 10},
         .indexes = {{"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "no index: collection scan",
         .request = {.query = "{a: 5}"},
         .indexes = {},
         .expected = {"COLLSCAN"}},
        {.what = "no index and no table scan: nothing",
         .request = {.query = "{a: 5}"},
         .indexes = {},
         .options = QueryPlannerParams::NO_TABLE_SCAN,
         .expected = {}},
        {.what = "collection scan included last beside an indexed plan",
         .request = {.query = "{a: 5}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::INCLUDE_COLLSCAN,
         .expected = {"FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]", "COLLSCAN"}},
        {.what = "an index whose first field the query does not use is not relevant",
         .request = {.query = "{a: 5}"},
         .indexes = {{"{b: 1, a: 1}"}},
         .expected = {"COLLSCAN"}},
        {.what = "$or over two indexes",
         .request = {.query = "{$or: [{a: 1}, {b: 2}]}"},
         .indexes = {{"{a: 1}"}, {"{b: 1}"}},
         .expected = {"FETCH > OR > IXSCAN { a: 1 } field #0['a']: [1, 1] > IXSCAN { b: 1 } field #0['b']: [2, 2]"}},
        {.what = "$or with an unindexed clause falls back to a collection scan",
         .request = {.query = "{$or: [{a: 1}, {c: 2}]}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"COLLSCAN"}},
        {.what = "$or merged by a sort both clauses provide",
         .request = {.query = "{$or: [{a: 1}, {b: 2}]}", .sort = "{x: 1}"},
         .indexes = {{"{a: 1, x: 1}"}, {"{b: 1, x: 1}"}},
         .expected = {"FETCH > MERGE_SORT"
                      " > IXSCAN { a: 1, x: 1 } field #0['a']: [1, 1], field #1['x']: [MinKey, MaxKey]"
                      " > IXSCAN { b: 1, x: 1 } field #0['b']: [2, 2], field #1['x']: [MinKey, MaxKey]"}},
        {.what = "an index provides the sort of an unindexed query",
         .request = {.query = "{c: 1}", .sort = "{a: 1}"},
         .indexes = {{"{a: 1, b: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1, b: 1 } field #0['a']: [MinKey, MaxKey], field #1['b']: [MinKey, MaxKey]"}},
        {.what = "an index provides a descending sort in reverse",
         .request = {.sort = "{a: -1}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } reversed field #0['a']: [MaxKey, MinKey]"}},
        {.what = "a sparse index never provides a sort",
         .request = {.sort = "{a: 1}"},
         .indexes = {{"{a: 1}", true}},
         .expected = {"SORT { a: 1 } 0 > COLLSCAN"}},
        {.what = "hint of an index the query cannot use: a whole-index scan, no collection scan",
         .request = {.query = "{b: 1}", .hint = "{a: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::INCLUDE_COLLSCAN,
         .expected = {"FETCH > IXSCAN { a: 1 } field #0['a']: [MinKey, MaxKey]"}},
        {.what = "hint by name restricts planning to that index",
         .request = {.query = "{a: 1, b: 1}", .hint = "{$hint: \"b_1\"}"},
         .indexes = {{"{a: 1}"}, {"{b: 1}"}},
         .expected = {"FETCH > IXSCAN { b: 1 } field #0['b']: [1, 1]"}},
        {.what = "hint $natural forces a collection scan",
         .request = {.query = "{a: 1}", .hint = "{$natural: 1}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"COLLSCAN"}},
        {.what = "hint $natural without table scans: nothing",
         .request = {.query = "{a: 1}", .hint = "{$natural: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::NO_TABLE_SCAN,
         .expected = {}},
        {.what = "snapshot plans the _id index as hinted",
         .request = {.query = "{a: 1}", .snapshot = true},
         .indexes = {{"{a: 1}"}, {"{_id: 1}"}},
         .expected = {"FETCH > IXSCAN { _id: 1 } field #0['_id']: [MinKey, MaxKey]"}},
        {.what = "min picks the first index with its fields",
         .request = {.min = "{a: 5}"},
         .indexes = {{"{b: 1}"}, {"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } [{ : 5 }, ]"}},
        {.what = "min and max with a hint",
         .request = {.hint = "{a: 1}", .min = "{a: 1}", .max = "{a: 9}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"FETCH > IXSCAN { a: 1 } [{ : 1 }, { : 9 })"}},
        {.what = "a projection the index covers needs no fetch",
         .request = {.query = "{a: 5}", .proj = "{a: 1, _id: 0}"},
         .indexes = {{"{a: 1}"}},
         .expected = {"PROJ { a: 1, _id: 0 } > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "a multikey index covers no projection",
         .request = {.query = "{a: 5}", .proj = "{a: 1, _id: 0}"},
         .indexes = {{"{a: 1}", false, true}},
         .expected = {"PROJ { a: 1, _id: 0 } > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "a projection of the whole document over a collection scan fetches nothing more",
         .request = {.query = "{a: 5}", .proj = "{b: 0}"},
         .indexes = {},
         .expected = {"PROJ { b: 0 } > COLLSCAN"}},
        {.what = "keep-mutations over a fetch",
         .request = {.query = "{a: 5, b: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::KEEP_MUTATIONS,
         .expected = {"KEEP_MUTATIONS > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "keep-mutations goes under a blocking sort",
         .request = {.query = "{a: 5, b: 1}", .sort = "{c: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::KEEP_MUTATIONS,
         .expected = {"SORT { c: 1 } 0 > KEEP_MUTATIONS > FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "no keep-mutations over a bare scan or when index order gives the sort",
         .request = {.query = "{a: 5, b: 1}", .sort = "{a: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::KEEP_MUTATIONS,
         .expected = {"FETCH > IXSCAN { a: 1 } field #0['a']: [5, 5]"}},
        {.what = "a sharding filter comes before the sort, so no split is tried",
         .request = {.query = "{a: {$in: [1, 2]}}", .sort = "{b: 1}"},
         .indexes = {{"{a: 1, b: 1}"}},
         .options = QueryPlannerParams::INCLUDE_SHARD_FILTER,
         .expected = {"SORT { b: 1 } 0 > SHARDING_FILTER > FETCH > IXSCAN { a: 1, b: 1 } "
                      "field #0['a']: [1, 1], [2, 2], field #1['b']: [MinKey, MaxKey]"}},
        {.what = "a multikey scan within the sort field's only predicate gives the sort",
         .request = {.query = "{a: {$gt: 2}}", .sort = "{a: -1}"},
         .indexes = {{"{a: 1}", false, true}},
         .options = QueryPlannerParams::NO_TABLE_SCAN,
         .expected = {"FETCH > IXSCAN { a: 1 } reversed field #0['a']: [inf, 2)"}},
        {.what = "a multikey scan over all values of a sort field with a predicate sorts in memory",
         .request = {.query = "{c: 5, a: {$gt: 2}}", .sort = "{a: 1}"},
         .indexes = {{"{c: 1, a: 1}", false, true}},
         .options = QueryPlannerParams::NO_TABLE_SCAN,
         .expected = {"SORT { a: 1 } 0 > FETCH > IXSCAN { c: 1, a: 1 } "
                      "field #0['c']: [5, 5], field #1['a']: [MinKey, MaxKey]"}},
        {.what = "without arrays the same scan gives the sort",
         .request = {.query = "{c: 5, a: {$gt: 2}}", .sort = "{a: 1}"},
         .indexes = {{"{c: 1, a: 1}"}},
         .options = QueryPlannerParams::NO_TABLE_SCAN,
         .expected = {"FETCH > IXSCAN { c: 1, a: 1 } field #0['c']: [5, 5], field #1['a']: (2, inf]"}},
        {.what = "no blocking sort allowed and none avoidable: nothing",
         .request = {.query = "{a: 5}", .sort = "{b: 1}"},
         .indexes = {{"{a: 1}"}},
         .options = QueryPlannerParams::NO_BLOCKING_SORT,
         .expected = {}},
    };
    // The multikey rows turn on arrays, which put one document under several keys. Under {c: 1, a:
    // 1} the scan for c: 5 runs over all values of a, so it can meet a document first at a value
    // that $gt: 2 does not match; the scan order proves nothing and a SORT is needed. In the row
    // on {a: 1} alone the bounds are already limited to the predicate, and the scan order serves.
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(planOutlines(c), c.expected);
    }
}

// 51 point scans pass the split limit of 50: the sort is done in memory.
TEST(QueryPlannerTest, TooManyPointScansSortInMemory) {
    // The string is a local because Request stores only the pointer from c_str(); a temporary
    // would be gone before planning starts.
    const std::string in51 = inList(51);
    const PlanCase c{.what = "51 values",
                     .request = {.query = in51.c_str(), .sort = "{b: 1}"},
                     .indexes = {{"{a: 1, b: 1}"}}};
    const std::vector<std::string> outlines = planOutlines(c);
    ASSERT_EQ(outlines.size(), 1u);
    EXPECT_EQ(outlines[0].rfind("SORT { b: 1 } 0 > FETCH > IXSCAN { a: 1, b: 1 }", 0), 0u) << outlines[0];
    EXPECT_EQ(outlines[0].find("MERGE_SORT"), std::string::npos);

    // At exactly 50 the split is still allowed, so the pair 50 and 51 fixes the limit from both
    // sides.
    const std::string in50 = inList(50);
    const PlanCase fifty{.what = "50 values",
                         .request = {.query = in50.c_str(), .sort = "{b: 1}"},
                         .indexes = {{"{a: 1, b: 1}"}}};
    const std::vector<std::string> split = planOutlines(fifty);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].rfind("FETCH > MERGE_SORT > IXSCAN", 0), 0u) << split[0];
}

// The keep-mutations nodes of one planning match with one copy of the
// query's filter: each solution keeps it when the query and every other
// solution are gone, and matches and prints it as the query does.
TEST(QueryPlannerTest, KeepMutationsFiltersOutliveTheQueryAndTheOtherSolutions) {
    const char* const kQuery = "{a: 5, b: {$gt: 6}}";
    const std::string filterText = canonicalize({.query = kQuery})->root()->toString();
    // Plans with a query that is a temporary: it is destroyed at the end of the plan statement,
    // and params goes when the lambda returns. Whatever the returned solutions still use has to be
    // owned by them.
    const auto planWithoutTheQuery = [&] {
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        const QueryPlannerParams params =
            paramsFor({{"{a: 1}"}, {"{b: 1}"}},
                      QueryPlannerParams::KEEP_MUTATIONS | QueryPlannerParams::INDEX_INTERSECTION);
        EXPECT_TRUE(QueryPlanner::plan(*canonicalize({.query = kQuery}), params, &solutions).isOK());
        return solutions;
    };

    // Planned once just to learn the count; each pass of the loop then plans anew, because it
    // destroys all solutions but one.
    const std::size_t solutionCount = planWithoutTheQuery().size();
    // Counts the checked solutions, so the test cannot pass by skipping every one through the
    // continue below.
    std::size_t keeps = 0;
    for (std::size_t kept = 0; kept < solutionCount; ++kept) {
        SCOPED_TRACE(kept);
        std::vector<std::unique_ptr<QuerySolution>> solutions = planWithoutTheQuery();
        ASSERT_EQ(solutionCount, solutions.size());
        // Moving the kept solution out first leaves a null pointer in its slot, so clear destroys
        // the others and not this one. From here nothing but alone can keep the filter alive.
        const std::unique_ptr<QuerySolution> alone = std::move(solutions[kept]);
        solutions.clear();
        if (alone->root->getType() != STAGE_KEEP_MUTATIONS)
            continue;
        ++keeps;
        const MatchExpression* filter = static_cast<const KeepMutationsNode&>(*alone->root).matchFilter();
        ASSERT_NE(nullptr, filter);
        EXPECT_EQ(filterText, filter->toString());
        // Matching walks the filter's nodes, so it would touch freed memory if they belonged to a
        // solution already gone. The two refused documents each miss by one field: b: 6 just fails
        // $gt: 6, and a: 4 fails the equality.
        EXPECT_TRUE(filter->matchesBSON(fromjson("{a: 5, b: 7}")));
        EXPECT_FALSE(filter->matchesBSON(fromjson("{a: 5, b: 6}")));
        EXPECT_FALSE(filter->matchesBSON(fromjson("{a: 4, b: 7}")));
        EXPECT_EQ(0u, alone->toString().rfind("KEEP_MUTATIONS\n---filter:\n", 0)) << alone->toString();
    }
    // Each single-index plan fetches.
    EXPECT_GE(keeps, 2u);
}

// Geo predicates parse into their nodes with the geo parser in its slot.
class GeoPlannerTest : public ::testing::Test {
private:
    // As a member of the fixture it is built before a test's body and destroyed after it, so the
    // queries parsed in the body find the geo parser.
    ScopedParseHooks _hooks{parseGeoOperator, nullptr, nullptr};
};

// Which index answers depends on the operator and on its geometry. A $centerSphere radius is in
// radians, so 0.1 is about 5.7 degrees: a circle around latitude 89 reaches past 90, and one
// around longitude 179 reaches past 180. Neither can be searched on a flat 2d index, and both
// become a COLLSCAN, while the same circle around [0, 0] stays a 2d search.
TEST_F(GeoPlannerTest, GeoQueriesPlanOnTheIndexesThatAnswerThem) {
    const PlanCase cases[] = {
        {.what = "$near on a 2d index",
         .request = {.query = "{loc: {$near: [0, 0]}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"GEO_NEAR_2D { loc: \"2d\" }"}},
        {.what = "$near with another predicate on a 2d index filters by the rest",
         .request = {.query = "{loc: {$near: [0, 0]}, a: 1}", .limit = 5},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"GEO_NEAR_2D { loc: \"2d\" }"}},
        {.what = "$near from a GeoJSON point on a 2dsphere index",
         .request = {.query = "{loc: {$near: {$geometry: {type: 'Point', coordinates: [0, 0]}}}}"},
         .indexes = {{"{loc: '2dsphere'}"}},
         .expected = {"GEO_NEAR_2DSPHERE { loc: \"2dsphere\" }"}},
        {.what = "$nearSphere from a legacy point on a 2dsphere index",
         .request = {.query = "{loc: {$nearSphere: [0, 0]}}"},
         .indexes = {{"{loc: '2dsphere'}"}},
         .expected = {"GEO_NEAR_2DSPHERE { loc: \"2dsphere\" }"}},
        {.what = "a flat $near is no 2dsphere search, a spherical one no 2d search",
         .request = {.query = "{loc: {$near: {$geometry: {type: 'Point', coordinates: [0, 0]}}}}"},
         .indexes = {{"{loc: '2d'}"}, {"{loc: '2dsphere'}"}},
         .expected = {"GEO_NEAR_2DSPHERE { loc: \"2dsphere\" }"}},
        {.what = "$geoWithin a box on a 2d index",
         .request = {.query = "{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"FETCH > GEO_2D { loc: \"2d\" }"}},
        {.what = "$geoWithin a small spherical circle on a 2d index",
         .request = {.query = "{loc: {$geoWithin: {$centerSphere: [[0, 0], 0.1]}}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"FETCH > GEO_2D { loc: \"2d\" }"}},
        {.what = "a spherical circle past the pole is no 2d search",
         .request = {.query = "{loc: {$geoWithin: {$centerSphere: [[0, 89], 0.1]}}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"COLLSCAN"}},
        {.what = "a spherical circle across the antimeridian is no 2d search",
         .request = {.query = "{loc: {$geoWithin: {$centerSphere: [[179, 0], 0.1]}}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"COLLSCAN"}},
        {.what = "$geoIntersects is no 2d search",
         .request = {.query = "{loc: {$geoIntersects: {$geometry: {type: 'Point', coordinates: [0, 0]}}}}"},
         .indexes = {{"{loc: '2d'}"}},
         .expected = {"COLLSCAN"}},
        {.what = "a flat shape is no 2dsphere search",
         .request = {.query = "{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}"},
         .indexes = {{"{loc: '2dsphere'}"}},
         .expected = {"COLLSCAN"}},
        {.what = "an ordinary index answers no geo predicate",
         .request = {.query = "{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}"},
         .indexes = {{"{loc: 1}"}},
         .expected = {"COLLSCAN"}},
    };
    // A near search stands without a FETCH above it, even with a second predicate; the $geoWithin
    // plans on a 2d index have a FETCH above GEO_2D.
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(planOutlines(c), c.expected);
    }
}

TEST_F(GeoPlannerTest, ANearSearchCarriesItsQueryAndTheRestAsFilter) {
    // Limit 5 must reach the node as numWanted, and the predicate on a must stay behind as its
    // filter, while the $near condition moves into nearQuery.
    std::unique_ptr<CanonicalQuery> query = canonicalize({.query = "{loc: {$near: [1, 2], $maxDistance: 3}, a: 1}",
                                                          .limit = 5});
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    ASSERT_TRUE(QueryPlanner::plan(*query, paramsFor({{"{loc: '2d'}"}}, 0), &solutions).isOK());
    ASSERT_EQ(1u, solutions.size());
    const auto& near = static_cast<const GeoNear2DNode&>(*solutions[0]->root);
    ASSERT_EQ(STAGE_GEO_NEAR_2D, near.getType());
    EXPECT_EQ(" field=loc maxdist=3 isNearSphere=0", near.nearQuery.toString());
    EXPECT_EQ(2, near.nearQuery.centroid.flatPoint.y);
    EXPECT_EQ(5, near.numWanted);
    ASSERT_TRUE(near.filter);
    // The $and node keeps its single remaining child after the near predicate was taken out; it is
    // not folded into the child.
    EXPECT_EQ("$and\n    a == 1\n", near.filter->toString());

    std::unique_ptr<CanonicalQuery> sphere = canonicalize(
        {.query = "{loc: {$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $maxDistance: 10}}}"});
    // Clearing destroys the node that near refers to, so near must not be read after this line.
    solutions.clear();
    ASSERT_TRUE(QueryPlanner::plan(*sphere, paramsFor({{"{loc: '2dsphere'}"}}, 0), &solutions).isOK());
    ASSERT_EQ(1u, solutions.size());
    const QuerySolutionNode* root = solutions[0]->root.get();
    ASSERT_EQ(STAGE_GEO_NEAR_2DSPHERE, root->getType());
    const NearQuery& carried = static_cast<const GeoNear2DSphereNode*>(root)->nearQuery;
    EXPECT_EQ(10, carried.maxDistance);
    EXPECT_EQ(SPHERE, carried.centroid.crs);
}

// There is no collection scan to fall back on for a near search: with default options, where other
// predicates without a usable index become a COLLSCAN, this is an error.
TEST_F(GeoPlannerTest, ANearSearchWithoutAGeoIndexFails) {
    for (const char* index : {"", "{loc: 1}", "{other: '2d'}"}) {
        SCOPED_TRACE(index);
        std::unique_ptr<CanonicalQuery> query = canonicalize({.query = "{loc: {$near: [0, 0]}}"});
        std::vector<PlannerIndexSpec> indexes;
        // When there is no text, no entry is added and the planner gets an empty index list. The
        // other two rounds have an ordinary index on the right path and a 2d index on a different
        // one.
        if (*index)
            indexes.push_back({index});
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        const Status status = QueryPlanner::plan(*query, paramsFor(indexes, 0), &solutions);
        EXPECT_EQ(ErrorCode::BadValue, status.code());
        EXPECT_EQ("unable to find index for $geoNear query", status.reason());
        EXPECT_TRUE(solutions.empty());
    }
}

// Requests that must fail with BadValue and an exact reason, leaving no solution behind. A hint
// has to equal the whole key pattern: {a: 1} does not select {a: 1, b: 1}. min is as strict about
// its fields: {a: 5} finds nothing when the one index is {a: 1, b: 1}. When a hint is given as
// well, min and max must fit the hinted index, even if another index such as {b: 1} would fit
// them.
TEST(QueryPlannerTest, FailuresTable) {
    struct FailCase {
        const char* what;
        Request request;
        std::vector<PlannerIndexSpec> indexes;
        const char* reason;
    };
    const FailCase cases[] = {
        {"hint by a missing name", {.query = "{a: 1}", .hint = "{$hint: \"nope\"}"}, {{"{a: 1}"}}, "bad hint"},
        {"hint of a prefix of an index", {.query = "{a: 1}", .hint = "{a: 1}"}, {{"{a: 1, b: 1}"}}, "bad hint"},
        {"min without a matching index",
         {.min = "{a: 5}"},
         {{"{a: 1, b: 1}"}},
         "unable to find relevant index for max/min query"},
        {"min that does not fit the hint",
         {.hint = "{a: 1}", .min = "{b: 5}"},
         {{"{a: 1}"}, {"{b: 1}"}},
         "hint provided does not work with min query"},
        {"max that does not fit the hint",
         {.hint = "{a: 1}", .max = "{b: 5}"},
         {{"{a: 1}"}, {"{b: 1}"}},
         "hint provided does not work with max query"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CanonicalQuery> query = canonicalize(c.request);
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        const Status status = QueryPlanner::plan(*query, paramsFor(c.indexes, 0), &solutions);
        EXPECT_EQ(status.code(), ErrorCode::BadValue);
        EXPECT_EQ(status.reason(), c.reason);
        EXPECT_TRUE(solutions.empty());
    }
}

// The planner's whole text of the split plan, node by node.
TEST(QueryPlannerTest, MergeSortSplitText) {
    std::unique_ptr<CanonicalQuery> query = canonicalize({.query = "{a: {$in: [1, 2]}}", .sort = "{b: 1}"});
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    ASSERT_TRUE(QueryPlanner::plan(*query, paramsFor({{"{a: 1, b: 1}"}}, 0), &solutions).isOK());
    ASSERT_EQ(solutions.size(), 1u);
    // Merging streams that are already ordered by b needs no sort in memory.
    EXPECT_FALSE(solutions[0]->hasBlockingSort);
    // Builds the expected text of one scan: scan(0, 1) is child 0 with a fixed at [1, 1]. Because
    // a has a single value in such a scan, its getSort lists { b: 1 } beside the index order, and
    // that is the order the merge relies on. Each level adds three dashes, and the label of a
    // child takes a level of its own: MERGE_SORT stands at six, the label at nine, IXSCAN at
    // twelve.
    const auto scan = [](int child, int a) {
        const std::string n = std::to_string(a);
        return "---------Child " + std::to_string(child) + ":\n"
               "------------IXSCAN\n"
               "---------------keyPattern = { a: 1, b: 1 }\n"
               "---------------direction = 1\n"
               "---------------bounds = field #0['a']: [" + n + ", " + n + "], field #1['b']: [MinKey, MaxKey]\n"
               "---------------fetched = 0\n"
               "---------------fetched = 0\n"
               "---------------sortedByDiskLoc = 0\n"
               "---------------getSort = [{ a: 1 }, { a: 1, b: 1 }, { b: 1 }, ]\n"
               "\n";
    };
    EXPECT_EQ(solutions[0]->toString(),
              "FETCH\n"
              "---fetched = 1\n"
              "---sortedByDiskLoc = 0\n"
              "---getSort = [{ b: 1 }, ]\n"
              "---Child:\n"
              "------MERGE_SORT\n"
              "---------fetched = 0\n"
              "---------sortedByDiskLoc = 0\n"
              "---------getSort = [{ b: 1 }, ]\n" +
                  scan(0, 1) + scan(1, 2));
}

class PlanFromCacheTest : public ::testing::Test {
protected:
    // The cache entry a plan of request would leave: the solutions' data,
    // best first.
    static std::unique_ptr<CachedSolution> cachedFrom(const std::vector<std::unique_ptr<QuerySolution>>& solutions,
                                                      std::size_t winner) {
        PlanCacheEntry entry(std::make_unique<PlanRankingDecision>());
        // Only the winner's data goes in, so the entry has no second plan and a rebuild gives no
        // backup. clone leaves the solution with its own data. The caller has to pick a solution
        // that has cache data, as the pointer is followed here.
        entry.plannerData.push_back(solutions[winner]->cacheData->clone());
        return std::make_unique<CachedSolution>("key", entry);
    }
};

// A cached plan rebuilt for the query it was planned for is the same plan.
TEST_F(PlanFromCacheTest, RebuildsTheCachedPlan) {
    const QueryPlannerParams params = paramsFor({{"{a: 1}"}, {"{b: 1}"}}, QueryPlannerParams::INCLUDE_COLLSCAN);
    std::unique_ptr<CanonicalQuery> query = canonicalize({.query = "{a: 1, b: 2}", .sort = "{c: 1}"});
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    ASSERT_TRUE(QueryPlanner::plan(*query, params, &solutions).isOK());
    ASSERT_GE(solutions.size(), 2u);
    // Each plan takes its turn as the cached winner, not just the first one the planner returned.
    for (std::size_t i = 0; i < solutions.size(); ++i) {
        SCOPED_TRACE(solutions[i]->toString());
        ASSERT_TRUE(solutions[i]->cacheData);
        std::unique_ptr<QuerySolution> rebuilt;
        std::unique_ptr<QuerySolution> backup;
        const Status status = QueryPlanner::planFromCache(*query, params, *cachedFrom(solutions, i), &rebuilt, &backup);
        ASSERT_TRUE(status.isOK()) << status.toString();
        // The full text is compared, not the outline, so details such as getSort and fetched count
        // too. A rebuilt plan carries no cache data of its own, so it cannot be the source of a
        // new entry.
        EXPECT_EQ(rebuilt->toString(), solutions[i]->toString());
        EXPECT_FALSE(backup);
        EXPECT_FALSE(rebuilt->cacheData);
    }
}

// A solution on a 2d index has no cache data; the others of the same query
// keep theirs. The second query ties two of its children, the third does
// not: the cache data is read on two roads.
TEST_F(GeoPlannerTest, SolutionsOnA2dIndexHaveNoCacheData) {
    const QueryPlannerParams params =
        paramsFor({{"{loc: '2d'}"}, {"{a: 1}"}}, QueryPlannerParams::INCLUDE_COLLSCAN);
    for (const char* filter : {"{loc: {$within: {$box: [[0, 0], [1, 1]]}}}",
                               "{$and: [{a: 1}, {a: 2}], loc: {$within: {$box: [[0, 0], [1, 1]]}}}",
                               "{a: 1, loc: {$within: {$box: [[0, 0], [1, 1]]}}}"}) {
        SCOPED_TRACE(filter);
        std::unique_ptr<CanonicalQuery> query = canonicalize({.query = filter});
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        ASSERT_TRUE(QueryPlanner::plan(*query, params, &solutions).isOK());
        // Guards against an empty success: if no solution used the 2d index, the loop would still
        // pass without having checked the rule.
        bool sawGeo = false;
        for (const std::unique_ptr<QuerySolution>& solution : solutions) {
            SCOPED_TRACE(solution->toString());
            const bool onGeo = solution->toString().find("GEO_2D") != std::string::npos;
            sawGeo = sawGeo || onGeo;
            // Holds in both directions: a plan on the 2d index must lack the data, and every other
            // plan, a collection scan included, must have it.
            EXPECT_EQ(!onGeo, solution->cacheData != nullptr);
        }
        EXPECT_TRUE(sawGeo);
    }
}

// Data cached for {a: 1, beqc: 1} put on {aeqb: 1, c: 1} would scan index
// {a: 1} with the value of aeqb and drop aeqb as answered. The rebuild
// refuses it, so the caller plans the query afresh.
TEST_F(PlanFromCacheTest, RefusesAPredicateTaggedToAnotherPathsField) {
    // Joined with eq between them, both pairs of field names read aeqbeqc: a and beqc for the
    // cached query, aeqb and c for the other. Both queries also have two equalities, so their
    // shape gives no ground for refusal; what differs is the path behind each predicate.
    const QueryPlannerParams params = paramsFor({{"{a: 1}"}, {"{beqc: 1}"}}, 0);
    std::unique_ptr<CanonicalQuery> cachedQuery = canonicalize({.query = "{a: 1, beqc: 1}"});
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    ASSERT_TRUE(QueryPlanner::plan(*cachedQuery, params, &solutions).isOK());
    ASSERT_FALSE(solutions.empty());

    std::unique_ptr<CanonicalQuery> otherQuery = canonicalize({.query = "{aeqb: 1, c: 1}"});
    for (std::size_t i = 0; i < solutions.size(); ++i) {
        SCOPED_TRACE(solutions[i]->toString());
        std::unique_ptr<QuerySolution> rebuilt;
        std::unique_ptr<QuerySolution> backup;
        const Status status =
            QueryPlanner::planFromCache(*otherQuery, params, *cachedFrom(solutions, i), &rebuilt, &backup);
        EXPECT_EQ(status.code(), ErrorCode::BadValue);
        EXPECT_FALSE(rebuilt);
    }
}

// Queries of one shape can differ in what an index can answer: the plan
// cached for the first query must not be rebuilt for the second.
TEST_F(PlanFromCacheTest, RefusesAnIndexThatCannotAnswerTheNewValues) {
    struct Case {
        PlannerIndexSpec index;
        const char* cachedQuery;
        const char* otherQuery;
    };
    // A sparse index leaves out documents without the field, yet {a: null} matches such documents
    // too, so a scan of it would lose results; null inside $in has the same effect. A hashed index
    // finds a value by the hash of that exact value, which is no help to a regular expression such
    // as /x/.
    const Case cases[] = {
        {{"{a: 1}", true}, "{a: 5}", "{a: null}"},
        {{"{a: 1}", true}, "{a: {$in: [1, 2]}}", "{a: {$in: [1, null]}}"},
        {{"{a: 'hashed'}"}, "{a: {$in: [1, 2]}}", "{a: {$in: [1, /x/]}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cachedQuery) + " then " + c.otherQuery);
        const QueryPlannerParams params = paramsFor({c.index}, 0);
        std::unique_ptr<CanonicalQuery> cachedQuery = canonicalize({.query = c.cachedQuery});
        std::unique_ptr<CanonicalQuery> otherQuery = canonicalize({.query = c.otherQuery});
        // Equal keys are the premise: a lookup by key would hand the second query the first one's
        // plan, so the refusal has to come from planFromCache.
        ASSERT_EQ(cachedQuery->getPlanCacheKey(), otherQuery->getPlanCacheKey());
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        ASSERT_TRUE(QueryPlanner::plan(*cachedQuery, params, &solutions).isOK());
        ASSERT_FALSE(solutions.empty());
        std::unique_ptr<QuerySolution> rebuilt;
        std::unique_ptr<QuerySolution> backup;
        const Status status =
            QueryPlanner::planFromCache(*otherQuery, params, *cachedFrom(solutions, 0), &rebuilt, &backup);
        EXPECT_EQ(status.code(), ErrorCode::BadValue) << status.toString();
        EXPECT_FALSE(rebuilt);
    }
}

TEST_F(PlanFromCacheTest, RefusesADifferentTreeShape) {
    // The cached query has three predicates under its root and the new one has two. Cached data
    // describes a tree of a fixed shape, so the child counts must agree, and the reason names both
    // numbers.
    const QueryPlannerParams params = paramsFor({{"{a: 1}"}}, 0);
    std::unique_ptr<CanonicalQuery> cachedQuery = canonicalize({.query = "{a: 1, b: 1, c: 1}"});
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    ASSERT_TRUE(QueryPlanner::plan(*cachedQuery, params, &solutions).isOK());
    ASSERT_FALSE(solutions.empty());

    std::unique_ptr<CanonicalQuery> otherQuery = canonicalize({.query = "{a: 1, b: 1}"});
    std::unique_ptr<QuerySolution> rebuilt;
    std::unique_ptr<QuerySolution> backup;
    const Status status =
        QueryPlanner::planFromCache(*otherQuery, params, *cachedFrom(solutions, 0), &rebuilt, &backup);
    EXPECT_EQ(status.reason(), "Cache topology and query did not match: query has 2 children and cache has 3 children.");
}

TEST(QueryPlannerTest, StripFieldNames) {
    // Field names become empty while the values and their order stay. The bounds of min and max
    // print in this form, as in "[{ : 5 }, ]" in the plan table.
    EXPECT_EQ(QueryPlanner::stripFieldNames(fromjson("{a: 1, b: 'x'}")).toString(), "{ : 1, : \"x\" }");
}

}  // namespace
}  // namespace telvo
