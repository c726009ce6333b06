// TwoDStageTest: a collection of a few hundred points under a {loc: "2d"}
// index, with the brute-force answers the 2d stages are checked against.
// Every document is {n: <number>, loc: [x, y]} (plus _id unless the test
// asks for none); the points are a fixed pseudo-random set on a quarter-degree
// grid, so shapes on grid lines have points exactly on their edges, plus
// points at the poles and at the antimeridian, points exactly on the edges
// of a few shapes and points a hair outside them. For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/catalog/runner.h"

namespace telvo::unittest {

class TwoDStageTest : public StageCollectionTest {
protected:
    static constexpr int kRandomPoints = 400;

    // Inserts the points (without _id when withIds is false: the collection
    // then has no _id index) and creates the 2d index.
    void loadPoints(bool withIds = true) {
        if (!withIds) {
            const BSONObj options = DOC("autoIndexId" << false);
            ASSERT_NE(db()->createCollection(kNs, false, &options), nullptr);
        }
        addIndex(DOC("loc" << "2d"));
        std::mt19937 random(2026);
        std::uniform_int_distribution<int> xs(-720, 720);
        std::uniform_int_distribution<int> ys(-360, 360);
        for (int i = 0; i < kRandomPoints; ++i)
            _points.emplace_back(xs(random) / 4.0, ys(random) / 4.0);
        for (Point special : {Point(0, 90), Point(0, -90), Point(120, 89.75), Point(-60, -89.5), Point(180, 10),
                              Point(-180, 10), Point(179.75, -3), Point(-179.5, -3), Point(10, 20), Point(13, 24),
                              Point(15, 20), Point(10, 15), Point(7, 16), Point(15.000001, 22),
                              Point(15.000001, 20), Point(10, 25.000001)})
            _points.push_back(special);
        for (int n = 0; n < static_cast<int>(_points.size()); ++n) {
            BSONObjBuilder doc;
            if (withIds)
                doc.append("_id", n);
            doc.append("n", n);
            BSONObjBuilder pair;
            pair.append("0", _points[n].x);
            pair.append("1", _points[n].y);
            doc.appendArray("loc", pair.obj());
            insert(doc.obj());
        }
    }

    // The "n" of every document, in order.
    static std::vector<int> numbersOf(const std::vector<BSONObj>& docs) {
        std::vector<int> numbers;
        for (const BSONObj& doc : docs)
            numbers.push_back(doc.getField("n").numberInt());
        return numbers;
    }

    // The numbers of the points that pass, ascending.
    template <class Predicate>
    std::vector<int> oracle(Predicate passes) const {
        std::vector<int> numbers;
        for (int n = 0; n < static_cast<int>(_points.size()); ++n) {
            if (passes(_points[n]))
                numbers.push_back(n);
        }
        return numbers;
    }

    // The documents a query in wire form answers through the planner and
    // the runner, in order.
    std::vector<BSONObj> runQuery(const char* wireQuery, int ntoreturn = 0) {
        QueryMessage qm;
        qm.ns = kNs;
        qm.ntoreturn = ntoreturn;
        qm.query = fromjson(wireQuery);
        const ScopedParseHooks hooks(parseGeoOperator, nullptr, nullptr);
        std::unique_ptr<CanonicalQuery> cq;
        const Status canonicalized = CanonicalQuery::canonicalize(qm, &cq);
        EXPECT_TRUE(canonicalized.isOK()) << canonicalized.toString();
        std::vector<BSONObj> docs;
        if (!canonicalized.isOK())
            return docs;
        Runner* raw = nullptr;
        const Status status = getRunner(collection(), cq.release(), &raw);
        EXPECT_TRUE(status.isOK()) << status.toString();
        std::unique_ptr<Runner> runner(raw);
        BSONObj obj;
        Runner::RunnerState state = Runner::RUNNER_EOF;
        while (runner && (state = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
            docs.push_back(obj.getOwned());
        EXPECT_EQ(state, Runner::RUNNER_EOF);
        return docs;
    }

    static std::vector<int> sorted(std::vector<int> numbers) {
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

    std::vector<Point> _points;
};

}  // namespace telvo::unittest
