// Geo queries answered through a 2d or 2dsphere index hold against the
// answers without one: a $within / $geoWithin through the index returns the
// documents a collection scan returns (or fails with the same code), and a
// $near / $nearSphere, which needs an index, returns the nearest documents
// within its distance in ascending distance, as a brute-force reading of
// every document finds them. First the cases that once disagreed, then a
// generated run from a fixed seed (TELVO_DIFFERENTIAL_CASES sets a longer
// one); each disagreement prints the documents and the query that show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// What a query answered: the documents in order, or the code it failed with.
struct Answer {
    std::vector<BSONObj> docs;
    std::optional<int> errorCode;
    std::string errorText;
};

// The _id numbers, sorted.
std::vector<int> idSet(const std::vector<BSONObj>& docs) {
    std::vector<int> ids;
    for (const BSONObj& doc : docs)
        ids.push_back(doc.getField("_id").numberInt());
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string describe(const Answer& answer) {
    if (answer.errorCode)
        return "error " + std::to_string(*answer.errorCode) + " " + answer.errorText;
    std::string text = std::to_string(answer.docs.size()) + " documents:";
    for (int id : idSet(answer.docs))
        text += " " + std::to_string(id);
    return text;
}

// Each document's coordinate pairs: the field's value when it is a pair,
// else each of its members (the coordinates of a GeoJSON multi-point).
std::vector<Point> pointsOf(const BSONObj& doc, const char* field) {
    std::vector<Point> points;
    BSONElement value = doc.getField(field);
    if (value.type() == Object)
        value = value.embeddedObject().getField("coordinates");
    if (value.type() != Array)
        return points;
    const BSONObj members = value.embeddedObject();
    if (members.firstElement().isNumber()) {
        points.emplace_back(members);
        return points;
    }
    BSONObjIterator it(members);
    while (it.hasMore())
        points.emplace_back(it.next().embeddedObject());
    return points;
}

class GeoDifferentialTest : public unittest::StageCollectionTest {
protected:
    // The documents of a query in wire form with its skip and limit (0: no
    // limit), through the planner and the runner; hint empty for none.
    Answer run(const BSONObj& filter, const BSONObj& hint, int skip = 0, int limit = 0) {
        BSONObjBuilder wire;
        wire.append("$query", filter);
        if (!hint.isEmpty())
            wire.append("$hint", hint);
        QueryMessage qm;
        qm.ns = kNs;
        qm.ntoskip = skip;
        qm.ntoreturn = limit;
        qm.query = wire.obj();
        const ScopedParseHooks hooks(parseGeoOperator, nullptr, nullptr);
        Answer answer;
        try {
            std::unique_ptr<CanonicalQuery> cq;
            Status status = CanonicalQuery::canonicalize(qm, &cq);
            Runner* raw = nullptr;
            if (status.isOK())
                status = getRunner(collection(), cq.release(), &raw);
            if (!status.isOK()) {
                answer.errorCode = status.code();
                answer.errorText = status.reason();
                return answer;
            }
            std::unique_ptr<Runner> runner(raw);
            BSONObj obj;
            Runner::RunnerState state;
            while ((state = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED) {
                if (limit > 0 && static_cast<int>(answer.docs.size()) == limit)
                    break;
                answer.docs.push_back(obj.getOwned());
            }
            if (state == Runner::RUNNER_ERROR || state == Runner::RUNNER_DEAD) {
                answer.errorCode = obj.getField("code").numberInt();
                answer.errorText = obj.toString();
            }
        } catch (const DBException& e) {
            answer.errorCode = e.getCode();
            answer.errorText = e.what();
        }
        return answer;
    }

    // The collection's documents as inserted.
    std::vector<BSONObj> _docs;

    void load(const std::vector<BSONObj>& docs, const std::vector<BSONObj>& indexes) {
        for (const BSONObj& index : indexes)
            addIndex(index);
        for (const BSONObj& doc : docs) {
            insert(doc);
            _docs.push_back(doc.getOwned());
        }
    }

    std::string documentsText() const {
        std::string text;
        for (const BSONObj& doc : _docs)
            text += doc.toString() + "\n";
        return text;
    }

    // A $within answered through the index equals the scan's answer; the
    // number of documents the scan found.
    size_t expectSameAsScan(const BSONObj& filter, const BSONObj& hint) {
        const Answer scan = run(filter, DOC("$natural" << 1));
        const Answer indexed = run(filter, hint);
        const bool same = scan.errorCode ? indexed.errorCode == scan.errorCode
                                         : !indexed.errorCode && idSet(indexed.docs) == idSet(scan.docs);
        EXPECT_TRUE(same) << "query " << filter.toString() << " hint " << hint.toString() << "\nscan: "
                          << describe(scan) << "\nindex: " << describe(indexed) << "\ndocuments:\n"
                          << documentsText();
        // Each document once.
        if (!indexed.errorCode) {
            std::vector<int> ids = idSet(indexed.docs);
            EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << filter.toString();
        }
        return scan.docs.size();
    }

    // A near query: the documents within maxDistance of origin, nearest
    // first, after skip, at most limit (100 when 0); distances that tie may
    // come in any order and either of them may be cut off.
    void expectNearest(const BSONObj& filter, const char* field, Point origin, double maxDistance, bool spherical,
                       int skip = 0, int limit = 0) {
        auto distanceTo = [&](const BSONObj& doc) {
            double nearest = std::numeric_limits<double>::infinity();
            for (Point p : pointsOf(doc, field))
                nearest = std::min(nearest, spherical ? sphereDistanceDegrees(origin, p) : flatDistance(origin, p));
            return nearest;
        };
        std::vector<double> expected;
        for (const BSONObj& doc : _docs) {
            const double d = distanceTo(doc);
            if (d <= maxDistance)
                expected.push_back(d);
        }
        std::sort(expected.begin(), expected.end());
        const size_t from = std::min(expected.size(), static_cast<size_t>(skip));
        const size_t to = std::min(expected.size(), from + (limit == 0 ? 100 : limit));
        expected = std::vector<double>(expected.begin() + from, expected.begin() + to);

        const Answer answer = run(filter, BSONObj(), skip, limit);
        std::vector<double> got;
        for (const BSONObj& doc : answer.docs)
            got.push_back(distanceTo(doc));
        std::vector<int> ids = idSet(answer.docs);
        const bool unique = std::unique(ids.begin(), ids.end()) == ids.end();
        bool same = !answer.errorCode && unique && got.size() == expected.size();
        for (size_t i = 0; same && i < got.size(); ++i)
            same = std::fabs(got[i] - expected[i]) <= 1e-9 * std::max(1.0, expected[i]);
        std::string gotText, expectedText;
        for (double d : got)
            gotText += " " + std::to_string(d);
        for (double d : expected)
            expectedText += " " + std::to_string(d);
        EXPECT_TRUE(same) << "query " << filter.toString() << " skip " << skip << " limit " << limit << "\nanswer: "
                          << describe(answer) << "\ndistances:" << gotText << "\nexpected:" << expectedText
                          << "\ndocuments:\n" << documentsText();
    }
};

// [x, y].
BSONObj pair(Point p) {
    BSONArrayBuilder coordinates;
    coordinates.append(p.x);
    coordinates.append(p.y);
    return coordinates.arr();
}

// [[a.x, a.y], [b.x, b.y]].
BSONObj pairs(Point a, Point b) {
    BSONArrayBuilder both;
    both.appendArray(pair(a));
    both.appendArray(pair(b));
    return both.arr();
}

BSONObj pointDoc(int id, double x, double y) {
    BSONObjBuilder doc;
    doc.append("_id", id);
    doc.appendArray("loc", pair(Point(x, y)));
    return doc.obj();
}

// The faults once found, each against the answer without the index.
TEST_F(GeoDifferentialTest, TheIndexedAnswerIsTheUnindexedOne) {
    std::vector<BSONObj> docs;
    // Four points 0.0017 radians (about 0.1 degree) from the north pole, at
    // four longitudes, and a grid of points for the boxes and circles.
    for (int i = 0; i < 4; ++i)
        docs.push_back(pointDoc(i, -135 + 90 * i, 90 - 0.0017 * 180 / M_PI));
    int id = 10;
    for (int x = -5; x <= 5; ++x)
        for (int y = -5; y <= 5; ++y)
            docs.push_back(pointDoc(id++, x, y));
    load(docs, {DOC("loc" << "2d")});

    const BSONObj twoD = DOC("loc" << "2d");
    const char* withinCases[] = {
        "{loc: {$within: {$box: [[4, 4], [-4, -4]]}}}",      // corners in reverse order
        "{loc: {$geoWithin: {$box: [[-4, 4], [4, -4]]}}}",   // reversed on one axis
        "{loc: {$within: {$box: [[-4, -4], [4, 4]]}}}",
        "{loc: {$within: {$center: [[0, 0], -1]}}}",         // a negative radius
        "{loc: {$within: {$center: [[500, 0], -1]}}}",       // nor is its centre looked for
        "{loc: {$within: {$box: [[300, 300], [200, 200]]}}}",
        "{loc: {$within: {$center: [[0, 0], 2]}}}",
        "{loc: {$within: {$centerSphere: [[0, 90], 0.002]}}}",  // around the pole
        "{loc: {$within: {$centerSphere: [[0, 0], -1]}}}",   // refused by both
    };
    for (const char* query : withinCases)
        expectSameAsScan(fromjson(query), twoD);

    const double poleReach = 0.002;
    expectNearest(fromjson("{loc: {$nearSphere: [0, 90], $maxDistance: 0.002}}"), "loc", Point(0, 90), poleReach,
                  true);
    expectNearest(fromjson("{loc: {$nearSphere: [45, -90], $maxDistance: 3}}"), "loc", Point(45, -90), 3, true);
    expectNearest(fromjson("{loc: {$near: [0, 0]}}"), "loc", Point(0, 0), std::numeric_limits<double>::max(), false,
                  20, 30);
    expectNearest(fromjson("{loc: {$near: [0, 0]}}"), "loc", Point(0, 0), std::numeric_limits<double>::max(), false,
                  100);
    expectNearest(fromjson("{loc: {$near: [1, 1], $maxDistance: 3}}"), "loc", Point(1, 1), 3, false, 5);
}

// Shapes that reach past the index's coordinate range [-180, 180]: what lies
// outside holds no indexed point, so the index answers what the scan does.
TEST_F(GeoDifferentialTest, ShapesBeyondTheIndexRangeAnswerAsTheScan) {
    std::vector<BSONObj> docs;
    int id = 0;
    for (double x : {-180.0, -179.5, -90.0, 0.0, 90.0, 179.5, 180.0})
        for (double y : {-180.0, -1.0, 0.0, 1.0, 180.0})
            docs.push_back(pointDoc(id++, x, y));
    load(docs, {DOC("loc" << "2d")});

    struct Row {
        const char* query;
        std::size_t found;
    };
    const Row rows[] = {
        {"{loc: {$within: {$box: [[200, 200], [300, 300]]}}}", 0},         // wholly outside, above
        {"{loc: {$within: {$box: [[-300, -300], [-200, -200]]}}}", 0},     // wholly outside, below
        {"{loc: {$within: {$box: [[0, 190], [10, 250]]}}}", 0},            // outside on one axis only
        {"{loc: {$within: {$box: [[180.5, -10], [400, 10]]}}}", 0},        // just past the edge
        {"{loc: {$geoWithin: {$box: [[170, -10], [400, 10]]}}}", 6},       // partly outside
        {"{loc: {$within: {$box: [[-500, -500], [500, 500]]}}}", 35},      // holds the whole range
        {"{loc: {$within: {$box: [[180, 180], [250, 250]]}}}", 1},         // meets the range at a corner
        {"{loc: {$within: {$box: [[-1, -1], [1, 1]]}}}", 3},               // inside
        {"{loc: {$within: {$box: [[NaN, 0], [10, 10]]}}}", 0},             // a corner not a number
        {"{loc: {$within: {$polygon: [[200, 0], [300, 0], [250, 50]]}}}", 0},  // a polygon outside
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.found, expectSameAsScan(fromjson(row.query), DOC("loc" << "2d"))) << row.query;
}

// The generated run.
class Generator {
public:
    explicit Generator(unsigned seed) : _random(seed) {}

    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(_random);
    }
    int integer(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(_random);
    }
    bool chance(double p) {
        return uniform(0, 1) < p;
    }

    // A longitude and a latitude: mostly anywhere, sometimes on a coarse grid
    // (so distances tie), near a pole, or at the antimeridian.
    Point point(Point around, double spread) {
        switch (integer(0, 5)) {
            case 0:
                return Point(integer(-4, 4) * 45, integer(-4, 4) * 22.5);
            case 1:
                return Point(uniform(-180, 180), (chance(0.5) ? 1 : -1) * (90 - uniform(0, 0.5)));
            case 2:
                return Point(chance(0.5) ? 180 : -180, uniform(-90, 90));
            case 3:
            case 4:
                return clamped(Point(around.x + uniform(-spread, spread), around.y + uniform(-spread, spread)));
            default:
                return Point(uniform(-180, 180), uniform(-90, 90));
        }
    }

    static Point clamped(Point p) {
        return Point(std::clamp(p.x, -180.0, 180.0), std::clamp(p.y, -90.0, 90.0));
    }

private:
    std::mt19937 _random;
};

TEST_F(GeoDifferentialTest, GeneratedQueriesAgreeWithAndWithoutTheIndex) {
    const int rounds = unittest::differentialCases(100);
    Generator gen(20261216);
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        if (db()->getCollection(kNs)) {
            ASSERT_TRUE(db()->dropCollection(kNs).isOK());
        }
        _docs.clear();
        // The same points under a 2d index (loc) and a 2dsphere index (geo).
        const Point around = Generator::clamped(Point(gen.uniform(-180, 180), gen.uniform(-90, 90)));
        const double spread = gen.chance(0.5) ? gen.uniform(0.01, 2) : gen.uniform(5, 60);
        std::vector<BSONObj> docs;
        const int count = gen.integer(5, 80);
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("n", gen.integer(0, 9));
            if (gen.chance(0.05)) {
                docs.push_back(doc.obj());  // no location
                continue;
            }
            if (gen.chance(0.1)) {
                const Point a = gen.point(around, spread);
                const Point b = gen.point(around, spread);
                doc.appendArray("loc", pairs(a, b));
                BSONObjBuilder multiPoint;
                multiPoint.append("type", "MultiPoint");
                multiPoint.appendArray("coordinates", pairs(a, b));
                doc.append("geo", multiPoint.obj());
            } else {
                const Point p = gen.point(around, spread);
                doc.appendArray("loc", pair(p));
                doc.appendArray("geo", pair(p));
            }
            docs.push_back(doc.obj());
        }
        load(docs, {DOC("loc" << "2d"), DOC("geo" << "2dsphere")});

        for (int q = 0; q < 12; ++q) {
            const Point center = gen.point(around, spread);
            const double reach = gen.chance(0.5) ? gen.uniform(0, spread) : gen.uniform(0, 90);
            const char* within = gen.chance(0.5) ? "$within" : "$geoWithin";
            BSONObjBuilder shapeBuilder;
            bool sphereIndexToo = false;
            switch (gen.integer(0, 3)) {
                case 0: {
                    Point first = center;
                    Point second = gen.point(center, reach);
                    // Sometimes moved along one axis, partly or wholly past
                    // the index's range.
                    if (gen.chance(0.2)) {
                        const bool alongX = gen.chance(0.5);
                        const double shift = (gen.chance(0.5) ? 1 : -1) * gen.uniform(0, 400);
                        (alongX ? first.x : first.y) += shift;
                        (alongX ? second.x : second.y) += shift;
                    }
                    shapeBuilder.appendArray("$box", pairs(first, second));
                    break;
                }
                case 1: {
                    BSONArrayBuilder circle;
                    circle.appendArray(pair(center));
                    circle.append(gen.chance(0.1) ? -reach : reach);
                    shapeBuilder.appendArray("$center", circle.arr());
                    break;
                }
                case 2: {
                    BSONArrayBuilder circle;
                    circle.appendArray(pair(center));
                    circle.append(reach * M_PI / 180);
                    shapeBuilder.appendArray("$centerSphere", circle.arr());
                    sphereIndexToo = true;
                    break;
                }
                default: {
                    BSONArrayBuilder vertices;
                    const int n = gen.integer(3, 6);
                    for (int v = 0; v < n; ++v)
                        vertices.appendArray(pair(gen.point(center, reach)));
                    shapeBuilder.appendArray("$polygon", vertices.arr());
                    break;
                }
            }
            const BSONObj shape = shapeBuilder.obj();
            const BSONObj geoQuery = DOC(within << shape);
            BSONObj filter = DOC("loc" << geoQuery);
            if (gen.chance(0.3))
                filter = DOC("loc" << geoQuery << "n" << DOC("$lt" << gen.integer(0, 9)));
            if (expectSameAsScan(filter, DOC("loc" << "2d")) > 0)
                ++answered;
            if (sphereIndexToo && expectSameAsScan(DOC("geo" << geoQuery), DOC("geo" << "2dsphere")) > 0)
                ++answered;

            // A near search from the same centre on both indexes.
            const bool sphere = gen.chance(0.5);
            const bool bounded = gen.chance(0.7);
            const double maxDistance = sphere ? reach * M_PI / 180 : reach;
            const int skip = gen.chance(0.3) ? gen.integer(0, 30) : 0;
            const int limit = gen.chance(0.5) ? gen.integer(1, 40) : 0;
            BSONObjBuilder near;
            near.appendArray(sphere ? "$nearSphere" : "$near", pair(center));
            if (bounded)
                near.append("$maxDistance", maxDistance);
            const BSONObj nearQuery = near.obj();
            const double limitDistance = bounded ? maxDistance : std::numeric_limits<double>::max();
            expectNearest(DOC("loc" << nearQuery), "loc", center, limitDistance, sphere, skip, limit);
            if (sphere && limit > 0)
                expectNearest(DOC("geo" << nearQuery), "geo", center, limitDistance, true, skip, limit);
            if (HasFailure())
                return;
        }
    }
    // The shapes found documents, not only empty answers.
    EXPECT_GT(answered, rounds * 3);
}

}  // namespace
}  // namespace telvo
