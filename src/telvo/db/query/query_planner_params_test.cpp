/*
 * Pins the public face of the planner parameters: the option numbers and their text, the defaults,
 * the printed form of an index entry, and the two server parameters reached both by name and
 * through the free functions. The parameter test works on process-wide state, so it puts the
 * logging switch back and leaves index intersection at true.
 */
#include "telvo/db/query/query_planner_params.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

TEST(QueryPlannerParamsTest, OptionString) {
    struct Case {
        std::uint64_t options;
        const char* text;
    } cases[] = {
        {0, "DEFAULT "},
        {3, "NO_TABLE_SCAN INCLUDE_COLLSCAN "},
        {12, "INCLUDE_SHARD_FILTER NO_BLOCKING_SORT"},
        {16, ""},
        {32, ""},
        {64, ""},
    };
    // Options 3 is 1 + 2 and 12 is 4 + 8. The last three rows are bits that add nothing to the
    // text, so the result is empty and not "DEFAULT ".
    for (const Case& c : cases)
        EXPECT_EQ(optionString(c.options), c.text) << c.options;
}

TEST(QueryPlannerParamsTest, OptionBits) {
    const std::uint64_t bits[] = {
        QueryPlannerParams::NO_TABLE_SCAN,    QueryPlannerParams::INCLUDE_COLLSCAN,
        QueryPlannerParams::INCLUDE_SHARD_FILTER, QueryPlannerParams::NO_BLOCKING_SORT,
        QueryPlannerParams::INDEX_INTERSECTION,   QueryPlannerParams::KEEP_MUTATIONS,
        QueryPlannerParams::COUNT_QUERY,
    };
    // Bit i must have the value 2 to the power i, so two options can never share a bit.
    for (std::size_t i = 0; i < std::size(bits); ++i)
        EXPECT_EQ(bits[i], std::uint64_t{1} << i);
    // The count runner plans with this very value.
    EXPECT_EQ(QueryPlannerParams::COUNT_QUERY, 64u);

    QueryPlannerParams params;
    EXPECT_EQ(params.options, QueryPlannerParams::DEFAULT);
    EXPECT_TRUE(params.indices.empty());
    EXPECT_FALSE(params.indexFiltersApplied);
}

TEST(QueryPlannerParamsTest, IndexEntryToString) {
    EXPECT_EQ(IndexEntry(fromjson("{a: 1}"), false, false, "a_1", BSONObj()).toString(),
              "kp: { a: 1 }");
    EXPECT_EQ(IndexEntry(fromjson("{a: 1}"), true, true, "a_1", fromjson("{v: 1}")).toString(),
              "kp: { a: 1 } multikey sparse io: { v: 1 }");
}

TEST(QueryPlannerParamsTest, ServerParameters) {
    const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
    ASSERT_EQ(parameters.count("enableIndexIntersection"), 1u);
    ASSERT_EQ(parameters.count("verboseQueryLogging"), 1u);
    ServerParameter* verbose = parameters.at("verboseQueryLogging");
    EXPECT_TRUE(verbose->allowedToChangeAtStartup());
    EXPECT_TRUE(verbose->allowedToChangeAtRuntime());

    const bool verboseBefore = turnOffVerboseQueryLogging();
    EXPECT_FALSE(verboseQueryLogging());
    EXPECT_FALSE(turnOnVerboseQueryLogging());
    EXPECT_TRUE(verboseQueryLogging());
    EXPECT_TRUE(turnOffVerboseQueryLogging());
    // Restores the value found at the start; the last call above left it off, so only true needs
    // work.
    if (verboseBefore)
        turnOnVerboseQueryLogging();

    ServerParameter* intersection = parameters.at("enableIndexIntersection");
    ASSERT_TRUE(intersection->setFromString("false").isOK());
    EXPECT_FALSE(indexIntersectionEnabled());
    EXPECT_FALSE(intersection->setFromString("maybe").isOK());
    // The same parameter is now changed through its other entry, an element instead of text, and
    // append must then report the new value.
    ASSERT_TRUE(intersection->set(fromjson("{v: true}").firstElement()).isOK());
    EXPECT_TRUE(indexIntersectionEnabled());
    BSONObjBuilder b;
    intersection->append(b, "enableIndexIntersection");
    EXPECT_EQ(b.obj().toString(), fromjson("{enableIndexIntersection: true}").toString());
}

}  // namespace
}  // namespace telvo
