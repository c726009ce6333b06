// The legacy 2d index and its near search over kPoints documents
// {_id: i, loc: [x, y]} (uniform in [-180, 180] x [-90, 90]) under a
// {loc: "2d"} index, and the 2dsphere index and its searches over kPoints
// documents {_id: i, loc: {type: "Point", coordinates: [lng, lat]}}
// (uniform over the sphere) under a {loc: "2dsphere"} index, each made once
// per process through the collection's own insert path:
//
// - the 2d access method's geohash keys of one document, and the 2dsphere
//   access method's keys (the covering) of one document;
// - a 2d $near with limit 100 (the TwoDNear stage) from 100 query points,
//   beside the brute-force answer of the same 100 queries: a scan of every
//   stored document keeping the 100 nearest in a heap, and, as a lower bound
//   of any scan, the same over the points held in a plain vector;
// - a 2dsphere $near with limit 100 (the S2NearStage) from 100 query points,
//   and a $geoWithin of a 1 km $centerSphere around 100 stored points
//   through the planner and the runner, each beside the same two
//   brute-force scans measuring distances on the sphere.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/2dnear.h"
#include "telvo/db/exec/s2near.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/index/2d_access_method.h"
#include "telvo/db/index/s2_access_method.h"
#include "telvo/db/index/s2_keys.h"
#include "telvo/db/key_set.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kPoints = 1000000;
constexpr int kQueries = 100;
constexpr int kNearLimit = 100;
constexpr const char* kNs = "geobench.c";
constexpr const char* kSphereNs = "geobench.sphere";
// The radius of the $geoWithin circle, in meters.
constexpr double kWithinMeters = 1000;

BSONObj locationDocument(int id, Point p) {
    BSONObjBuilder pair;
    pair.append("0", p.x);
    pair.append("1", p.y);
    BSONObjBuilder doc;
    doc.append("_id", id);
    doc.appendArray("loc", pair.obj());
    return doc.obj();
}

struct GeoData {
    GeoData() {
        std::mt19937 random(21);
        std::uniform_real_distribution<double> xs(-180, 180);
        std::uniform_real_distribution<double> ys(-90, 90);
        for (int i = 0; i < kPoints; ++i)
            points.emplace_back(xs(random), ys(random));
        for (int i = 0; i < kQueries; ++i)
            queries.emplace_back(xs(random), ys(random));
    }
    std::vector<Point> points;
    std::vector<Point> queries;
};

const GeoData& geoData() {
    static const GeoData* const made = new GeoData;
    return *made;
}

// The collection and its 2d index, made and filled once per process.
void ensureCollection() {
    static const bool filled = [] {
        Client::WriteContext context(kNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kNs).isOK());
        Collection* collection = db->createCollection(kNs);
        const GeoData& data = geoData();
        for (int i = 0; i < kPoints; ++i) {
            const StatusWith<DiskLoc> inserted = collection->insertDocument(locationDocument(i, data.points[i]), false);
            massert(0, inserted.getStatus().toString(), inserted.isOK());
        }
        const Status indexed = collection->getIndexCatalog()->createIndex(
            BSONObjBuilder()
                .append("key", BSONObjBuilder().append("loc", "2d").obj())
                .append("ns", kNs)
                .append("name", "loc_2d")
                .obj(),
            false, false);
        massert(0, indexed.toString(), indexed.isOK());
        return true;
    }();
    (void)filled;
}

// The access method of collection's index of keyPattern, of type Method.
template <class Method>
Method* accessMethodFor(Collection* collection, const BSONObj& keyPattern) {
    IndexCatalog* catalog = collection->getIndexCatalog();
    const IndexDescriptor* descriptor = catalog->findIndexByKeyPattern(keyPattern);
    massert(0, "no index " + keyPattern.toString(), descriptor);
    auto* method = dynamic_cast<Method*>(catalog->getIndex(descriptor));
    massert(0, "not the expected access method for " + keyPattern.toString(), method);
    return method;
}

TwoDAccessMethod* twoDIndex(Collection* collection) {
    return accessMethodFor<TwoDAccessMethod>(collection, BSONObjBuilder().append("loc", "2d").obj());
}

// The farthest of the kNearLimit nearest distances to origin, keeping a
// max-heap of the nearest so far; pointAt reads the i-th point (false at
// the end).
template <class PointAt>
double bruteForceNearest(Point origin, long long count, PointAt pointAt) {
    std::priority_queue<double> nearest;
    for (long long i = 0; i < count; ++i) {
        Point p;
        if (!pointAt(i, &p))
            break;
        const double d = flatDistance(origin, p);
        if (static_cast<int>(nearest.size()) < kNearLimit) {
            nearest.push(d);
        } else if (d < nearest.top()) {
            nearest.pop();
            nearest.push(d);
        }
    }
    return nearest.top();
}

// The keys of each of docs, per iteration, as the access method makes them.
void measureKeysPerDocument(benchmark::State& state, BtreeBasedAccessMethod* am, const std::vector<BSONObj>& docs) {
    long long keys = 0;
    for (auto _ : state) {
        for (const BSONObj& doc : docs) {
            KeySet out;
            am->getKeys(doc, &out);
            keys += static_cast<long long>(out.size());
        }
    }
    benchmark::DoNotOptimize(keys);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(docs.size()));
}

// Works a near stage (which attaches distances) until it has handed out
// kNearLimit results, freeing each; answers the distance of the last.
double farthestOfNearLimit(PlanStage* stage, WorkingSet* ws) {
    int results = 0;
    double farthest = 0;
    while (results < kNearLimit) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState answer = stage->work(&id);
        if (answer == PlanStage::NEED_TIME)
            continue;
        if (answer != PlanStage::ADVANCED)
            break;
        farthest =
            static_cast<const GeoDistanceComputedData*>(ws->get(id)->getComputed(COMPUTED_GEO_DISTANCE))->getDist();
        ws->free(id);
        ++results;
    }
    massert(0, "near missed results", results == kNearLimit);
    return farthest;
}

void BM_TwoDGeohashKeysPerDocument(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureCollection();
    Client::ReadContext context(kNs);
    TwoDAccessMethod* am = twoDIndex(context.ctx().db()->getCollection(kNs));
    std::vector<BSONObj> docs;
    for (int i = 0; i < 1000; ++i)
        docs.push_back(locationDocument(i, geoData().points[i]));
    measureKeysPerDocument(state, am, docs);
}
BENCHMARK(BM_TwoDGeohashKeysPerDocument);

void BM_TwoDNear100(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureCollection();
    double farthest = 0;
    long long objectsLoaded = 0;
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        for (Point origin : geoData().queries) {
            TwoDNearParams params;
            params.origin = origin;
            params.ns = kNs;
            params.indexKeyPattern = BSONObjBuilder().append("loc", "2d").obj();
            params.maxResults = kNearLimit;
            params.wantDistance = true;
            WorkingSet ws;
            TwoDNear stage(params, &ws);
            farthest = farthestOfNearLimit(&stage, &ws);
            objectsLoaded += static_cast<const TwoDNearStats*>(stage.getStats()->specific.get())->objectsLoaded;
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
    // The documents the search read per query.
    state.counters["objectsLoaded"] =
        static_cast<double>(objectsLoaded) / static_cast<double>(state.iterations() * kQueries);
}
BENCHMARK(BM_TwoDNear100)->Unit(benchmark::kMillisecond);

void BM_BruteForceNear100OverStoredDocuments(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureCollection();
    double farthest = 0;
    for (auto _ : state) {
        Client::ReadContext context(kNs);
        Collection* collection = context.ctx().db()->getCollection(kNs);
        for (Point origin : geoData().queries) {
            std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
            farthest += bruteForceNearest(origin, kPoints, [&](long long, Point* p) {
                const DiskLoc loc = it->getNext();
                if (loc.isNull())
                    return false;
                *p = Point(loc.obj().getField("loc"));
                return true;
            });
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BruteForceNear100OverStoredDocuments)->Unit(benchmark::kMillisecond);

void BM_BruteForceNear100OverPointsInMemory(benchmark::State& state) {
    const std::vector<Point>& points = geoData().points;
    double farthest = 0;
    for (auto _ : state) {
        for (Point origin : geoData().queries) {
            farthest += bruteForceNearest(origin, kPoints, [&](long long i, Point* p) {
                *p = points[static_cast<size_t>(i)];
                return true;
            });
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_BruteForceNear100OverPointsInMemory)->Unit(benchmark::kMillisecond);

// {type: "Point", coordinates: [lng, lat]}.
BSONObj geoJsonPoint(Point lngLat) {
    BSONObjBuilder coordinates;
    coordinates.append("0", lngLat.x);
    coordinates.append("1", lngLat.y);
    BSONObjBuilder point;
    point.append("type", "Point");
    point.appendArray("coordinates", coordinates.obj());
    return point.obj();
}

BSONObj sphereDocument(int id, Point lngLat) {
    BSONObjBuilder doc;
    doc.append("_id", id);
    doc.append("loc", geoJsonPoint(lngLat));
    return doc.obj();
}

S2Point sphereOf(Point lngLat) {
    return S2LatLng::FromDegrees(lngLat.y, lngLat.x).ToPoint();
}

// Points uniform over the sphere (as longitude and latitude in degrees) and
// the near query points; the within circles are centred on stored points.
struct SphereData {
    SphereData() {
        std::mt19937 random(2126);
        std::uniform_real_distribution<double> longitudes(-180, 180);
        std::uniform_real_distribution<double> sines(-1, 1);
        auto next = [&] { return Point(longitudes(random), std::asin(sines(random)) * 180 / M_PI); };
        for (int i = 0; i < kPoints; ++i) {
            points.push_back(next());
            spherePoints.push_back(sphereOf(points.back()));
        }
        for (int i = 0; i < kQueries; ++i)
            queries.push_back(next());
        for (int i = 0; i < kQueries; ++i)
            withinCenters.push_back(points[static_cast<size_t>(i) * (kPoints / kQueries)]);
    }
    std::vector<Point> points;
    std::vector<S2Point> spherePoints;
    std::vector<Point> queries;
    std::vector<Point> withinCenters;
};

const SphereData& sphereData() {
    static const SphereData* const made = new SphereData;
    return *made;
}

BSONObj sphereKeyPattern() {
    return BSONObjBuilder().append("loc", "2dsphere").obj();
}

// The collection and its 2dsphere index, made and filled once per process.
void ensureSphereCollection() {
    static const bool filled = [] {
        // The matcher's geo operators, installed by the program's initializers.
        ensureBenchInitializers();
        Client::WriteContext context(kSphereNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kSphereNs).isOK());
        Collection* collection = db->createCollection(kSphereNs);
        const Status indexed = collection->getIndexCatalog()->createIndex(BSONObjBuilder()
                                                                              .append("key", sphereKeyPattern())
                                                                              .append("ns", kSphereNs)
                                                                              .append("name", "loc_2dsphere")
                                                                              .obj(),
                                                                          false, false);
        massert(0, indexed.toString(), indexed.isOK());
        const SphereData& data = sphereData();
        for (int i = 0; i < kPoints; ++i) {
            const StatusWith<DiskLoc> inserted =
                collection->insertDocument(sphereDocument(i, data.points[i]), false);
            massert(0, inserted.getStatus().toString(), inserted.isOK());
        }
        return true;
    }();
    (void)filled;
}

// The stored points of the sphere collection, in record order, read from
// each document's coordinates; false at the end.
class StoredSpherePoints {
public:
    explicit StoredSpherePoints(Collection* collection) : _it(collection->getIterator(DiskLoc(), false, 1)) {}
    bool next(S2Point* p) {
        const DiskLoc loc = _it->getNext();
        if (loc.isNull())
            return false;
        BSONObjIterator coordinates(loc.obj().getField("loc").embeddedObject().getField("coordinates").embeddedObject());
        const double longitude = coordinates.next().numberDouble();
        const double latitude = coordinates.next().numberDouble();
        *p = sphereOf(Point(longitude, latitude));
        return true;
    }

private:
    std::unique_ptr<CollectionIterator> _it;
};

// The sphere points in memory, in order; false at the end.
class PointsInMemory {
public:
    explicit PointsInMemory(const std::vector<S2Point>& points) : _points(points) {}
    bool next(S2Point* p) {
        if (_next == _points.size())
            return false;
        *p = _points[_next++];
        return true;
    }

private:
    const std::vector<S2Point>& _points;
    std::size_t _next = 0;
};

// The farthest of the kNearLimit nearest distances (meters) to origin over
// the points pointAt reads (false at the end). Points are compared by their
// squared chord to origin, which orders them as their distances do.
template <class PointAt>
double bruteForceSphereNearest(const S2Point& origin, PointAt pointAt) {
    std::priority_queue<double> nearest;
    S2Point p;
    while (pointAt(&p)) {
        const double chord2 = S1ChordAngle(origin, p).length2();
        if (static_cast<int>(nearest.size()) < kNearLimit) {
            nearest.push(chord2);
        } else if (chord2 < nearest.top()) {
            nearest.pop();
            nearest.push(chord2);
        }
    }
    return S1ChordAngle::FromLength2(nearest.top()).radians() * kRadiusOfEarthInMeters;
}

// The number of points pointAt reads within kWithinMeters of center.
template <class PointAt>
long long bruteForceSphereWithin(const S2Point& center, PointAt pointAt) {
    const S1ChordAngle radius(S1Angle::Radians(kWithinMeters / kRadiusOfEarthInMeters));
    long long inside = 0;
    S2Point p;
    while (pointAt(&p)) {
        if (S1ChordAngle(center, p) <= radius)
            ++inside;
    }
    return inside;
}

void BM_S2KeysPerDocument(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureSphereCollection();
    Client::ReadContext context(kSphereNs);
    auto* am = accessMethodFor<S2AccessMethod>(context.ctx().db()->getCollection(kSphereNs), sphereKeyPattern());
    std::vector<BSONObj> docs;
    for (int i = 0; i < 1000; ++i)
        docs.push_back(sphereDocument(i, sphereData().points[i]));
    measureKeysPerDocument(state, am, docs);
}
BENCHMARK(BM_S2KeysPerDocument);

void BM_S2Near100(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureSphereCollection();
    double farthest = 0;
    long long works = 0;
    for (auto _ : state) {
        Client::ReadContext context(kSphereNs);
        for (Point origin : sphereData().queries) {
            S2NearParams params;
            params.ns = kSphereNs;
            params.indexKeyPattern = sphereKeyPattern();
            params.nearQuery.field = "loc";
            massert(0, "query point", GeometryParser::parsePoint(geoJsonPoint(origin), params.nearQuery.centroid));
            params.baseBounds.fields.resize(1);
            params.baseBounds.fields[0].name = "loc";
            params.wantDistance = true;
            WorkingSet ws;
            S2NearStage stage(params, &ws);
            farthest = farthestOfNearLimit(&stage, &ws);
            works += stage.getStats()->common.works;
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
    // The stage's works per query: one per document scanned or handed out.
    state.counters["works"] = static_cast<double>(works) / static_cast<double>(state.iterations() * kQueries);
}
BENCHMARK(BM_S2Near100)->Unit(benchmark::kMillisecond);

void BM_S2BruteForceNear100OverStoredDocuments(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureSphereCollection();
    double farthest = 0;
    for (auto _ : state) {
        Client::ReadContext context(kSphereNs);
        Collection* collection = context.ctx().db()->getCollection(kSphereNs);
        for (Point origin : sphereData().queries) {
            StoredSpherePoints stored(collection);
            farthest += bruteForceSphereNearest(sphereOf(origin), [&](S2Point* p) { return stored.next(p); });
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_S2BruteForceNear100OverStoredDocuments)->Unit(benchmark::kMillisecond);

void BM_S2BruteForceNear100OverPointsInMemory(benchmark::State& state) {
    const std::vector<S2Point>& points = sphereData().spherePoints;
    double farthest = 0;
    for (auto _ : state) {
        for (Point origin : sphereData().queries) {
            PointsInMemory inMemory(points);
            farthest += bruteForceSphereNearest(sphereOf(origin), [&](S2Point* p) { return inMemory.next(p); });
        }
    }
    benchmark::DoNotOptimize(farthest);
    state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_S2BruteForceNear100OverPointsInMemory)->Unit(benchmark::kMillisecond);

// {loc: {$geoWithin: {$centerSphere: [[lng, lat], kWithinMeters in radians]}}}.
BSONObj withinQuery(Point center) {
    BSONObjBuilder pair;
    pair.append("0", center.x);
    pair.append("1", center.y);
    BSONObjBuilder circle;
    circle.appendArray("0", pair.obj());
    circle.append("1", kWithinMeters / kRadiusOfEarthInMeters);
    return BSONObjBuilder()
        .append("loc", BSONObjBuilder()
                           .append("$geoWithin", BSONObjBuilder().appendArray("$centerSphere", circle.obj()).obj())
                           .obj())
        .obj();
}

// The counter "found": documents found per circle (which also keeps the
// count from being optimised away).
void setFoundPerCircle(benchmark::State& state, long long found) {
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations() * kQueries);
}

void BM_S2Within1Km(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureSphereCollection();
    long long found = 0;
    for (auto _ : state) {
        Client::ReadContext context(kSphereNs);
        for (Point center : sphereData().withinCenters) {
            std::unique_ptr<CanonicalQuery> cq;
            const Status parsed = CanonicalQuery::canonicalize(kSphereNs, withinQuery(center), &cq);
            massert(0, parsed.toString(), parsed.isOK());
            Runner* raw = nullptr;
            const Status selected = getRunner(cq.release(), &raw);
            massert(0, selected.toString(), selected.isOK());
            const std::unique_ptr<Runner> runner(raw);
            BSONObj obj;
            Runner::RunnerState answer;
            while ((answer = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
                ++found;
            massert(0, "the runner failed: " + Runner::statestr(answer), answer == Runner::RUNNER_EOF);
        }
    }
    state.SetItemsProcessed(state.iterations() * kQueries);
    setFoundPerCircle(state, found);
}
BENCHMARK(BM_S2Within1Km)->Unit(benchmark::kMillisecond);

void BM_S2BruteForceWithin1KmOverStoredDocuments(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureSphereCollection();
    long long found = 0;
    for (auto _ : state) {
        Client::ReadContext context(kSphereNs);
        Collection* collection = context.ctx().db()->getCollection(kSphereNs);
        for (Point center : sphereData().withinCenters) {
            StoredSpherePoints stored(collection);
            found += bruteForceSphereWithin(sphereOf(center), [&](S2Point* p) { return stored.next(p); });
        }
    }
    state.SetItemsProcessed(state.iterations() * kQueries);
    setFoundPerCircle(state, found);
}
BENCHMARK(BM_S2BruteForceWithin1KmOverStoredDocuments)->Unit(benchmark::kMillisecond);

void BM_S2BruteForceWithin1KmOverPointsInMemory(benchmark::State& state) {
    const std::vector<S2Point>& points = sphereData().spherePoints;
    long long found = 0;
    for (auto _ : state) {
        for (Point center : sphereData().withinCenters) {
            PointsInMemory inMemory(points);
            found += bruteForceSphereWithin(sphereOf(center), [&](S2Point* p) { return inMemory.next(p); });
        }
    }
    state.SetItemsProcessed(state.iterations() * kQueries);
    setFoundPerCircle(state, found);
}
BENCHMARK(BM_S2BruteForceWithin1KmOverPointsInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
