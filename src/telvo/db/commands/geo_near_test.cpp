/*
 * Runs geoNear through the write-command fixture: a test inserts places, issues the command as
 * JSON text and checks the reply document. The places lie on one axis at distances 1, 2 and 3 from
 * the origin, so order and statistics can be worked out by hand. The cases cover an ordinary
 * reply, a request for no results, refused arguments and the extra option a sphere index calls
 * for.
 */
#include "telvo/db/commands/geo_near.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// The geo operators parse through the matcher's hook, which the program
// registers at start-up; these tests register it for themselves.
class GeoNearCommandTest : public unittest::WriteCommandTest {
protected:
    // gtest builds a new fixture object for each test, so this registration is made again before
    // that test parses its first command.
    const ScopedParseHooks _geoOperators{parseGeoOperator, nullptr, nullptr};

    void addPlaces(const char* indexKey) {
        // indexKey is spliced into the JSON unquoted, so it has to be a whole document such as
        // {loc: '2d'}.
        run((std::string("{insert: 'system.indexes', documents: [{ns: 'test.c', key: ") + indexKey +
            ", name: 'geo'}]}").c_str());
        // Seen from [0, 0], _id 1, 2 and 3 lie at distances 3, 1 and 2, so neither insertion order
        // nor _id order can pass for nearest first.
        run("{insert: 'c', documents: [{_id: 1, loc: [0, 3]}, {_id: 2, loc: [0, 1]}, {_id: 3, loc: [0, 2]}]}");
    }
};

TEST_F(GeoNearCommandTest, NearestFirstWithDistancesAndLocations) {
    addPlaces("{loc: '2d'}");
    const BSONObj reply = run("{geoNear: 'c', near: [0, 0], num: 2, includeLocs: true, distanceMultiplier: 2}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    // num: 2 drops _id 1, the farthest. The multiplier turns the distances 1 and 2 into 2 and 4.
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{'0': {dis: 2.0, loc: [0, 1], obj: {_id: 2, loc: [0, 1]}}, "
                 "'1': {dis: 4.0, loc: [0, 2], obj: {_id: 3, loc: [0, 2]}}}"),
        reply.getObjectField("results")));
    const BSONObj stats = reply.getObjectField("stats");
    // The statistics use the multiplied distances of the returned places: (2 + 4) / 2 = 3.
    EXPECT_EQ(3.0, stats.getField("avgDistance").numberDouble()) << stats.toString();
    EXPECT_EQ(4.0, stats.getField("maxDistance").numberDouble());
}

TEST_F(GeoNearCommandTest, NoResultsWanted) {
    addPlaces("{loc: '2d'}");
    // num takes precedence over limit, so 0 wins here although limit would allow 5.
    const BSONObj reply = run("{geoNear: 'c', near: [0, 0], num: 0, limit: 5}");
    EXPECT_TRUE(reply.getObjectField("results").isEmpty()) << reply.toString();
    // With no results the average has nothing to divide by and is NaN, while the maximum stays at
    // 0.
    EXPECT_TRUE(std::isnan(reply.getObjectField("stats").getField("avgDistance").numberDouble()));
    EXPECT_EQ(0.0, reply.getObjectField("stats").getField("maxDistance").numberDouble());
}

TEST_F(GeoNearCommandTest, Refusals) {
    // Creates the collection without a geo index, which tells "no geo indices" apart from the
    // unknown collection below.
    run("{insert: 'c', documents: [{_id: 1, loc: [0, 3]}]}");
    EXPECT_EQ("no geo indices for geoNear", run("{geoNear: 'c', near: [0, 0]}").getField("errmsg").str());
    EXPECT_EQ("can't find ns", run("{geoNear: 'none', near: [0, 0]}").getField("errmsg").str());
    addPlaces("{loc: '2d'}");
    const struct {
        const char* command;
        int code;
    } cases[] = {
        {"{geoNear: 'c', near: 5}", 17304},
        {"{geoNear: 'c', near: [0, 0], minDistance: 1}", 17298},
        {"{geoNear: 'c', near: [0, 0], maxDistance: 'x'}", 17299},
        {"{geoNear: 'c', near: [0, 0], num: 'x', limit: 5}", 17303},
        {"{geoNear: 'c', near: [0, 0], num: -1}", 17302},
        {"{geoNear: 'c', near: [0, 0], distanceMultiplier: -1}", 17297},
        {"{geoNear: 'c', near: [0, 0], distanceMultiplier: 'x'}", 17296},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, run(c.command).getField("code").numberInt()) << c.command;
    EXPECT_EQ("using deprecated 'start' argument to geoNear",
              run("{geoNear: 'c', near: [0, 0], start: 1}").getField("errmsg").str());
}

TEST_F(GeoNearCommandTest, ASphereIndexNeedsSpherical) {
    addPlaces("{loc: '2dsphere'}");
    // The same request that a 2d index accepts is refused on a 2dsphere index until spherical is
    // true.
    EXPECT_EQ(17301, run("{geoNear: 'c', near: [0, 0]}").getField("code").numberInt());
    const BSONObj reply = run("{geoNear: 'c', near: [0, 0], spherical: true, num: 1}");
    EXPECT_EQ(2, reply.getObjectField("results").firstElement().embeddedObject().getObjectField("obj").getField("_id").numberInt())
        << reply.toString();
}

}  // namespace
}  // namespace telvo
