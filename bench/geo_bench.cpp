// The legacy 2d index and its near search over kPoints documents
// {_id: i, loc: [x, y]} (uniform in [-180, 180] x [-90, 90]) under a
// {loc: "2d"} index, made once per process through the collection's own
// insert path:
//
// - the 2d access method's geohash keys of one document;
// - a 2d $near with limit 100 (the TwoDNear stage) from 100 query points,
//   beside the brute-force answer of the same 100 queries: a scan of every
//   stored document keeping the 100 nearest in a heap, and, as a lower bound
//   of any scan, the same over the points held in a plain vector.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/exec/2dnear.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/index/2d_access_method.h"
#include "telvo/db/index/key_set.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kPoints = 1000000;
constexpr int kQueries = 100;
constexpr int kNearLimit = 100;
constexpr const char* kNs = "geobench.c";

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

TwoDAccessMethod* twoDIndex(Collection* collection) {
    IndexCatalog* catalog = collection->getIndexCatalog();
    const IndexDescriptor* descriptor = catalog->findIndexByKeyPattern(BSONObjBuilder().append("loc", "2d").obj());
    massert(0, "no 2d index", descriptor);
    return dynamic_cast<TwoDAccessMethod*>(catalog->getIndex(descriptor));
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

void BM_TwoDGeohashKeysPerDocument(benchmark::State& state) {
    BenchClient client("geobench");
    UsingDataDirectory directory;
    ensureCollection();
    Client::ReadContext context(kNs);
    TwoDAccessMethod* am = twoDIndex(context.ctx().db()->getCollection(kNs));
    std::vector<BSONObj> docs;
    for (int i = 0; i < 1000; ++i)
        docs.push_back(locationDocument(i, geoData().points[i]));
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
            int results = 0;
            for (;;) {
                WorkingSetID id = WorkingSet::INVALID_ID;
                if (stage.work(&id) != PlanStage::ADVANCED)
                    break;
                farthest = static_cast<const GeoDistanceComputedData*>(
                               ws.get(id)->getComputed(COMPUTED_GEO_DISTANCE))
                               ->getDist();
                ws.free(id);
                ++results;
            }
            massert(0, "near missed results", results == kNearLimit);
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

}  // namespace
}  // namespace telvo
