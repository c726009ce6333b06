/*
 * Checks 2dsphere coverings against answers that are worked out without the index. SetUp builds
 * one collection and its index before each test body. The helpers then turn a covering into index
 * bounds, run an index scan under a fetch and return the _ids reached. Raw regions are compared
 * with the region's own containment test, and parsed predicates with a collection scan under the
 * same filter. The tests widen from bare intervals to a filtered fetch to a whole planned query,
 * and end with predicates that must be refused.
 */
#include "telvo/db/query/s2_common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// Longitude comes first here, as in GeoJSON, while S2LatLng::FromDegrees takes latitude first, so
// the arguments change places.
S2Point pointAt(double longitude, double latitude) {
    return S2LatLng::FromDegrees(latitude, longitude).ToPoint();
}

// {_id: id, loc: {type: "Point", coordinates: [longitude, latitude]}}.
BSONObj pointDocument(int id, double longitude, double latitude) {
    // The array's contents are built as an object, so its positions are spelled out as the field
    // names "0" and "1".
    BSONObjBuilder coordinates;
    coordinates.append("0", longitude);
    coordinates.append("1", latitude);
    BSONObjBuilder loc;
    loc.append("type", "Point");
    loc.appendArray("coordinates", coordinates.obj());
    BSONObjBuilder doc;
    doc.append("_id", id);
    doc.append("loc", loc.obj());
    return doc.obj();
}

// A spherical polygon from GeoJSON text, validated by the parser.
std::unique_ptr<S2Polygon> polygonOf(const char* geoJson) {
    PolygonWithCRS parsed;
    const BSONObj doc = shellDoc(geoJson);
    // EXPECT rather than ASSERT, since gtest's fatal checks can only be used in functions that
    // return void.
    EXPECT_TRUE(GeometryParser::isPolygon(doc)) << geoJson;
    EXPECT_TRUE(GeometryParser::parsePolygon(doc, parsed)) << geoJson;
    // The caller gets a clone, so the result does not depend on the local parsed.
    return std::unique_ptr<S2Polygon>(parsed.polygon->Clone());
}

// Far above the ids of the points, which count up from 0: 19 latitudes by 24 longitudes give 456
// grid points and 5 regions by 60 give 300 scattered ones, so the last point id is 755.
constexpr int kBigPolygonId = 100000;
constexpr const char* kBigPolygon =
    "{ type: 'Polygon', coordinates: [ [ [ -20, -20 ], [ 20, -20 ], [ 20, 20 ], [ -20, 20 ], [ -20, -20 ] ] ] }";

// A 2dsphere index over a few hundred points (a grid over the whole sphere,
// poles and antimeridian included, and points scattered around each query
// region so that some fall just inside and just outside it) and one large
// polygon, indexed in coarse cells.
class S2CoveringTest : public unittest::StageCollectionTest {
protected:
    struct Region {
        const char* name;
        std::unique_ptr<S2Region> region;
        // Its center and angular size in degrees, for the points around it.
        double longitude;
        double latitude;
        double spread;
        // Set by hand for each region, because the oracle tests single points with Contains and so
        // cannot work out whether a region meets the polygon.
        bool meetsBigPolygon;
    };

    void SetUp() override {
        StageCollectionTest::SetUp();
        // The regions are filled in before any point is inserted, because the scatter loop below
        // reads their centers and spreads.
        regions.push_back({"cap at the origin", std::make_unique<S2Cap>(pointAt(0, 0), S1Angle::Degrees(1)), 0, 0,
                           1, true});
        regions.push_back({"cap on the north pole", std::make_unique<S2Cap>(pointAt(0, 90), S1Angle::Degrees(5)),
                           0, 90, 5, false});
        regions.push_back({"cap on the antimeridian",
                           std::make_unique<S2Cap>(pointAt(180, 0), S1Angle::Degrees(2)), 180, 0, 2, false});
        regions.push_back({"polygon across the antimeridian",
                           polygonOf("{ type: 'Polygon', coordinates: [ [ [ 170, -5 ], [ -170, -5 ], [ -170, 5 ], "
                                     "[ 170, 5 ], [ 170, -5 ] ] ] }"),
                           180, 0, 10, false});
        regions.push_back({"small cap inside the polygon",
                           std::make_unique<S2Cap>(pointAt(5, 5), S1Angle::Degrees(0.05)), 5, 5, 0.05, true});

        // coverRegionFor2dsphere reads this level from descriptor->infoObj() and adds point
        // intervals for coarser ancestors down to it, which is how a small region can reach the
        // large polygon's coarse cells.
        descriptor = addIndex(shellDoc("{ loc: '2dsphere' }"), shellDoc("{ coarsestIndexedLevel: 2 }"));
        // A fatal failure in SetUp makes gtest skip the test body, which would otherwise
        // dereference a null descriptor.
        ASSERT_TRUE(descriptor);
        int id = 0;
        for (double latitude = -90; latitude <= 90; latitude += 10) {
            // Longitude stops short of 180, which is the same meridian as -180. At each pole all
            // 24 longitudes are one place, so 24 documents with different ids share it.
            for (double longitude = -180; longitude < 180; longitude += 15)
                addPoint(id++, longitude, latitude);
        }
        // The fixed seed and the hand-written generator give the same points on every run; the
        // unsigned arithmetic wraps modulo 2^64 by definition.
        std::uint64_t state = 12345;
        auto uniform = [&state] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits fit a double exactly, so the quotient lies in [0, 1) and never
            // rounds up to 1.
            return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
        };
        for (const Region& r : regions) {
            for (int i = 0; i < 60; ++i) {
                // The factor lies in [-2, 2), so points fall up to twice the spread from the
                // center. For the cap at 180 with spread 2, longitudes run from 176 to just under
                // 184.
                const double longitude = r.longitude + (uniform() * 4 - 2) * r.spread;
                // Latitudes are clamped, not wrapped: around the north pole, with spread 5, raw
                // values run from 80 to just under 100, and those above 90 become the pole itself.
                const double latitude = std::max(-90.0, std::min(90.0, r.latitude + (uniform() * 4 - 2) * r.spread));
                // A longitude of 183 becomes -177. Only the upper side needs this, since the
                // lowest value the regions can give is -10.
                addPoint(id++, longitude > 180 ? longitude - 360 : longitude, latitude);
            }
        }
        // The polygon is inserted directly and not through addPoint, so points does not list it
        // and the tests must account for its id separately.
        BSONObjBuilder big;
        big.append("_id", kBigPolygonId);
        big.append("loc", shellDoc(kBigPolygon));
        insert(big.obj());
    }

    void addPoint(int id, double longitude, double latitude) {
        insert(pointDocument(id, longitude, latitude));
        points.push_back({id, pointAt(longitude, latitude)});
    }

    // The _ids an index scan over the covering's intervals fetches.
    std::set<int> scanCovering(const S2Region& region) {
        OrderedIntervalList oil("loc");
        const Status covered = coverRegionFor2dsphere(region, descriptor->infoObj(), &oil);
        EXPECT_TRUE(covered.isOK()) << covered.toString();
        EXPECT_FALSE(oil.intervals.empty());
        return fetchWithin(oil, nullptr);
    }

    // The _ids of the documents an index scan over the intervals reaches
    // that pass the filter (none: all), each once.
    std::set<int> fetchWithin(const OrderedIntervalList& oil, const MatchExpression* filter) {
        IndexScanParams params;
        params.descriptor = descriptor;
        // The index has a single field, so this one list makes up the whole bounds.
        params.bounds.fields.push_back(oil);
        WorkingSet ws;
        // The filter goes to the fetch and the scan gets none, because a geo predicate needs the
        // document's geometry and the index keys hold only cell texts.
        FetchStage fetch(&ws, new IndexScan(params, &ws, nullptr), filter);
        // A polygon can be indexed under several cells and so have several keys within the bounds;
        // an insert that fails below means the scan returned one document twice.
        std::set<int> ids;
        for (const BSONObj& doc : drain(&fetch, &ws))
            EXPECT_TRUE(ids.insert(doc.getField("_id").numberInt()).second) << "twice: " << doc.toString();
        return ids;
    }

    const IndexDescriptor* descriptor = nullptr;
    std::vector<Region> regions;
    // Entry i belongs to the document with _id i, because ids are handed out from 0 in insertion
    // order. The covering test looks up points[id] on that ground, so an insertion that skips an
    // id would break it.
    std::vector<std::pair<int, S2Point>> points;
};

TEST_F(S2CoveringTest, TheCoveringsIntervalsFindEveryDocumentThatMeetsTheRegion) {
    for (const Region& r : regions) {
        SCOPED_TRACE(r.name);
        std::set<int> expected;
        for (const auto& [id, point] : points) {
            if (r.region->Contains(point))
                expected.insert(id);
        }
        if (r.meetsBigPolygon)
            expected.insert(kBigPolygonId);
        // Without this, a covering that finds nothing would agree with an empty oracle.
        ASSERT_FALSE(expected.empty());

        const std::set<int> scanned = scanCovering(*r.region);
        // A superset: the index finds every matching document, and the
        // exact test on the fetched ones leaves exactly the oracle's.
        std::set<int> exact;
        for (int id : scanned) {
            // This id must be handled before the lookup below, as it is far beyond the end of
            // points.
            if (id == kBigPolygonId) {
                if (r.meetsBigPolygon)
                    exact.insert(id);
                continue;
            }
            if (r.region->Contains(points[id].second))
                exact.insert(id);
        }
        // With 756 points, the limit checked next is 189: the scan must fetch fewer documents than
        // that for every region.
        EXPECT_EQ(exact, expected);
        // And it reads only a small part of the collection.
        EXPECT_LT(scanned.size(), points.size() / 4);
    }
}

// The geo predicate of {loc: operatorDocument}; type is the operator's
// match kind (20 within, 22 intersects).
std::unique_ptr<MatchExpression> geoPredicate(int type, const char* operatorDocument) {
    StatusWithMatchExpression parsed = parseGeoOperator("loc", type, shellDoc(operatorDocument));
    EXPECT_TRUE(parsed.isOK()) << operatorDocument << ": " << parsed.getStatus().toString();
    // Null after a failed parse; the callers assert on the pointer before using it.
    return parsed.isOK() ? std::move(parsed.getValue()) : nullptr;
}

TEST_F(S2CoveringTest, GeoPredicatesOverTheCoveringFindWhatACollectionScanFinds) {
    constexpr int kWithin = 20;
    constexpr int kIntersects = 22;
    // The second radius is 5 degrees in radians. The small square around [5, 5] and the point [0,
    // 0] lie inside the big polygon, which therefore intersects them although it is not within
    // them.
    const struct {
        int type;
        const char* query;
    } cases[] = {
        // 1 degree around the origin, in radians.
        {kWithin, "{ $geoWithin: { $centerSphere: [ [ 0, 0 ], 0.017453292519943295 ] } }"},
        {kWithin, "{ $geoWithin: { $centerSphere: [ [ 0, 90 ], 0.08726646259971647 ] } }"},
        {kWithin,
         "{ $geoWithin: { $geometry: { type: 'Polygon', coordinates: [ [ [ 170, -5 ], [ -170, -5 ], [ -170, 5 ], "
         "[ 170, 5 ], [ 170, -5 ] ] ] } } }"},
        {kIntersects,
         "{ $geoIntersects: { $geometry: { type: 'Polygon', coordinates: [ [ [ 4.95, 4.95 ], [ 5.05, 4.95 ], "
         "[ 5.05, 5.05 ], [ 4.95, 5.05 ], [ 4.95, 4.95 ] ] ] } } }"},
        {kIntersects, "{ $geoIntersects: { $geometry: { type: 'LineString', coordinates: [ [ 179, 1 ], [ -179, -1 ] ] "
                      "} } }"},
        {kIntersects, "{ $geoIntersects: { $geometry: { type: 'Point', coordinates: [ 0, 0 ] } } }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::unique_ptr<MatchExpression> predicate = geoPredicate(c.type, c.query);
        ASSERT_TRUE(predicate);

        CollectionScanParams scanParams;
        scanParams.ns = kNs;
        WorkingSet scanSet;
        // The oracle applies the same predicate to every document, with no index or covering
        // involved.
        CollectionScan scan(scanParams, &scanSet, predicate.get());
        std::set<int> expected;
        for (const BSONObj& doc : drain(&scan, &scanSet))
            expected.insert(doc.getField("_id").numberInt());
        ASSERT_FALSE(expected.empty());

        OrderedIntervalList oil("loc");
        const Status covered = coverGeometryFor2dsphere(*predicate, descriptor->infoObj(), &oil);
        ASSERT_TRUE(covered.isOK()) << covered.toString();
        // The filter drops the extra documents a covering lets in, so a difference from the scan
        // points to a document that the intervals missed or a filter that answers differently
        // after the fetch.
        const std::set<int> found = fetchWithin(oil, predicate.get());
        EXPECT_EQ(found, expected);
    }
}

// Planned as a whole query, each predicate reads the 2dsphere index within
// the covering's bounds and answers what the collection scan answers.
TEST_F(S2CoveringTest, GeoQueriesPlanOverTheIndexAndAnswerWhatAScanAnswers) {
    // Stands before the first parse and lives to the end of the test, because both the parser and
    // canonicalize are given BSON that contains geo operators.
    const ScopedParseHooks geoOnly(parseGeoOperator, nullptr, nullptr);
    // The last radius, 0.2 radians, is about 11.5 degrees, so that cap takes in the grid rows at
    // latitudes -90 and -80, 24 documents each, but not the row at -70.
    const char* const queries[] = {
        "{ loc: { $geoWithin: { $centerSphere: [ [ 180, 0 ], 0.03490658503988659 ] } } }",
        ("{ loc: { $geoWithin: { $geometry: { type: 'Polygon', coordinates: [ [ [ -1, -1 ], [ 1, -1 ], [ 1, 1 ], "
         "[ -1, 1 ], [ -1, -1 ] ] ] } } } }"),
        "{ loc: { $geoIntersects: { $geometry: { type: 'Point', coordinates: [ 5, 5 ] } } } }",
        "{ loc: { $geoWithin: { $centerSphere: [ [ 0, -90 ], 0.2 ] } } }",
    };
    for (const char* text : queries) {
        SCOPED_TRACE(text);
        const BSONObj filter = shellDoc(text);
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(filter);
        ASSERT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
        CollectionScanParams scanParams;
        scanParams.ns = kNs;
        WorkingSet scanSet;
        CollectionScan scan(scanParams, &scanSet, parsed.getValue().get());
        std::set<int> expected;
        for (const BSONObj& doc : drain(&scan, &scanSet))
            expected.insert(doc.getField("_id").numberInt());
        ASSERT_FALSE(expected.empty());

        std::unique_ptr<CanonicalQuery> cq;
        ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, filter, &cq).isOK());
        Runner* raw = nullptr;
        // release gives up the query to getRunner, so cq is null from here on.
        ASSERT_TRUE(getRunner(collection(), cq.release(), &raw).isOK());
        // Owned at once, so that a failing ASSERT further down still frees the runner.
        std::unique_ptr<Runner> runner(raw);
        std::set<int> found;
        BSONObj doc;
        Runner::RunnerState state;
        while ((state = runner->getNext(&doc, nullptr)) == Runner::RUNNER_ADVANCED)
            EXPECT_TRUE(found.insert(doc.getField("_id").numberInt()).second) << "twice: " << doc.toString();
        // The loop stops on any state but RUNNER_ADVANCED, so this tells a finished run from one
        // that died or failed.
        EXPECT_EQ(state, Runner::RUNNER_EOF);
        EXPECT_EQ(found, expected);

        PlanInfo* info = nullptr;
        ASSERT_TRUE(runner->getInfo(nullptr, &info).isOK());
        std::unique_ptr<PlanInfo> plan(info);
        // The answers alone cannot show which plan ran, since a collection scan would give the
        // same ones.
        EXPECT_NE(plan->planSummary.find("IXSCAN { loc: \"2dsphere\" }"), std::string::npos) << plan->planSummary;
    }
}

TEST_F(S2CoveringTest, PredicatesWithoutASphericalGeometryAreNotCovered) {
    EqualityMatchExpression equality;
    const BSONObj operand = shellDoc("{ loc: 5 }");
    ASSERT_TRUE(equality.init("loc", operand.firstElement()).isOK());
    const std::unique_ptr<MatchExpression> box = geoPredicate(20, "{ $geoWithin: { $box: [ [ 0, 0 ], [ 1, 1 ] ] } }");
    ASSERT_TRUE(box);
    // The two are refused at different points: the equality is not a GEO predicate at all, while
    // the box is one but, being flat, has no spherical region.
    for (const MatchExpression* predicate : {static_cast<const MatchExpression*>(&equality),
                                             static_cast<const MatchExpression*>(box.get())}) {
        OrderedIntervalList oil("loc");
        const Status refused = coverGeometryFor2dsphere(*predicate, descriptor->infoObj(), &oil);
        EXPECT_EQ(refused.code(), ErrorCode::BadValue) << predicate->toString();
        // The list must stay untouched on refusal, not merely be accompanied by an error.
        EXPECT_TRUE(oil.intervals.empty());
    }
}

}  // namespace
}  // namespace telvo
