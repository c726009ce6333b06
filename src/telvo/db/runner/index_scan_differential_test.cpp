// A query answers the same through every index as through a collection
// scan: generated documents and queries, each planned (every solution the
// planner offers) and hinted to each index, with sorts, skips and limits,
// against the scan's answer; and the table of inputs where they once
// disagreed.
//
// TELVO_DIFFERENTIAL_CASES sets the number of generated queries (default
// kDefaultCases) and TELVO_DIFFERENTIAL_SEED the seed (default kDefaultSeed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/runner/index_scan_differential_test_support.h"
#include "telvo/db/runner/query_differential_test_support.h"
#include "telvo/platform/environment.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo::unittest {
namespace {

constexpr int kDefaultCases = 3000;
constexpr std::uint64_t kDefaultSeed = 20260101;
constexpr int kDocumentsPerCollection = 14;
constexpr int kQueriesPerCollection = 60;
constexpr int kMaxReportedFailures = 3;

using Request = DifferentialRequest;

int caseCount() {
    return unittest::differentialCases(kDefaultCases);
}

std::uint64_t seed() {
    const std::optional<std::string> text = platform::environmentVariable("TELVO_DIFFERENTIAL_SEED");
    return text ? std::strtoull(text->c_str(), nullptr, 10) : kDefaultSeed;
}

class IndexScanDifferentialTest : public StageCollectionTest {
protected:
    void load(const std::vector<BSONObj>& docs) {
        _differential.load(db(), docs);
    }

    std::string disagreement(const Request& request, bool* compared = nullptr) {
        return _differential.disagreement(collection(), request, compared);
    }

    const IndexScanDifferential& differential() const {
        return _differential;
    }

    // Shrinks the failing input and reports it, ready to be a row of the
    // table below.
    void reportSmallest(std::vector<BSONObj> docs, Request request) {
        shrinkFailingInput(&docs, &request.query, [&](const std::vector<BSONObj>& fewer, const BSONObj& query) {
            load(fewer);
            Request smaller = request;
            smaller.query = query;
            return !disagreement(smaller).empty();
        });
        load(docs);
        std::string docsText;
        for (const BSONObj& doc : docs)
            docsText += "\n    " + doc.toString();
        ADD_FAILURE() << "documents:" << docsText << "\n  " << request.toString() << "\n  "
                      << disagreement(request);
    }

private:
    const IndexScanDifferential _differential{kNs};
};

TEST_F(IndexScanDifferentialTest, EveryIndexAnswersAsTheCollectionScan) {
    DifferentialGenerator generator(seed());
    const int cases = caseCount();
    int failures = 0;
    int comparedCases = 0;
    for (int done = 0; done < cases && failures < kMaxReportedFailures;) {
        std::vector<BSONObj> docs;
        for (int i = 0; i < kDocumentsPerCollection; ++i)
            docs.push_back(generator.document(i));
        load(docs);
        for (int q = 0; q < kQueriesPerCollection && done < cases && failures < kMaxReportedFailures; ++q, ++done) {
            Request request;
            request.query = generator.query();
            request.sort = generator.sort();
            if (generator.percent(25))
                request.skip = generator.below(4);
            if (generator.percent(25))
                request.limit = 1 + generator.below(5);
            bool compared = false;
            const bool agreed = disagreement(request, &compared).empty();
            comparedCases += compared ? 1 : 0;
            if (agreed)
                continue;
            ++failures;
            reportSmallest(docs, request);
            load(docs);
        }
    }
    // Most generated requests are valid and answered by the scan; many of
    // them race plans, and their second run is served by the plan cache.
    EXPECT_GT(comparedCases, cases / 2);
    std::printf("requests served again by a cached plan: %d of %d; solutions rebuilt from their cache data: %d, "
                "refused: %d\n",
                differential().cachedRunnerRuns(), cases, differential().rebuilds(),
                differential().refusedRebuilds());
    EXPECT_GT(differential().cachedRunnerRuns(), cases / 10);
    EXPECT_GT(differential().rebuilds(), cases);
}

// obj with each subdocument {$minKey: 1} or {$maxKey: 1} replaced by the
// value it names, which JSON text cannot spell.
BSONObj withKeyBoundaries(const BSONObj& obj) {
    BSONObjBuilder builder;
    for (BSONObjIterator it(obj); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.type() == Object && e.embeddedObject().nFields() == 1) {
            const std::string only = e.embeddedObject().firstElement().fieldName();
            if (only == "$minKey" || only == "$maxKey") {
                if (only == "$minKey")
                    builder.appendMinKey(e.fieldName());
                else
                    builder.appendMaxKey(e.fieldName());
                continue;
            }
        }
        if (e.type() == Object)
            builder.append(e.fieldName(), withKeyBoundaries(e.embeddedObject()));
        else if (e.type() == Array)
            builder.appendArray(e.fieldName(), withKeyBoundaries(e.embeddedObject()));
        else
            builder.append(e);
    }
    return builder.obj();
}

// Inputs where an index once answered otherwise than the scan.
TEST_F(IndexScanDifferentialTest, KnownDisagreementsAgree) {
    const struct {
        const char* docs;
        const char* query;
        const char* sort = "{}";
    } cases[] = {
        // $elemMatch of values with children that have no bounds.
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: [null]}, {_id: 2, a: 1}]", "{a: {$elemMatch: {$exists: true}}}"},
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: [1]}]", "{a: {$elemMatch: {$ne: 1}}}"},
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: [1]}]", "{a: {$elemMatch: {$nin: [1]}}}"},
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: [1]}]", "{a: {$elemMatch: {$not: {$lt: 2}}}}"},
        {"[{_id: 0, a: [[1], 2]}, {_id: 1, a: [1]}]", "{a: {$elemMatch: {$size: 1}}}"},
        // $in with null or an array beside a regular expression.
        {"[{_id: 0, a: [1]}, {_id: 1, a: {b: 'x'}}, {_id: 2}]", "{'a.b': {$in: [null, /x/]}}"},
        {"[{_id: 0, a: [{b: [7]}]}, {_id: 1, a: {b: 'x'}}]", "{'a.b': {$in: [[7], /x/]}}"},
        // null and undefined.
        {"[{_id: 0, a: undefined}, {_id: 1, a: null}, {_id: 2}, {_id: 3, a: 1}]", "{a: null}"},
        {"[{_id: 0, a: undefined}, {_id: 1, a: null}, {_id: 2}, {_id: 3, a: 1}]", "{a: {$gte: null}}"},
        {"[{_id: 0, a: undefined}, {_id: 1, a: null}, {_id: 2}, {_id: 3, a: 1}]", "{a: {$lte: null}}"},
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: {x: null}}, {_id: 2, a: 1}]", "{'a.x': {$gte: null}}"},
        {"[{_id: 0, c: undefined}, {_id: 1, c: null}, {_id: 2}]", "{c: null}"},
        // A range with an array operand.
        {"[{_id: 0, a: [1]}, {_id: 1, a: [[2]]}, {_id: 2, a: 1}]", "{a: {$gt: [1]}}"},
        {"[{_id: 0, a: [1]}, {_id: 1, a: [[2]]}, {_id: 2, a: 1}]", "{a: {$lte: [3]}}"},
        // MinKey and MaxKey operands.
        {"[{_id: 0, a: 1}, {_id: 1}, {_id: 2, a: {$minKey: 1}}]", "{a: {$lt: {$minKey: 1}}}"},
        {"[{_id: 0, a: 1}, {_id: 1}, {_id: 2, a: {$minKey: 1}}]", "{a: {$lte: {$minKey: 1}}}"},
        {"[{_id: 0, a: 1}, {_id: 1}, {_id: 2, a: {$maxKey: 1}}]", "{a: {$gt: {$maxKey: 1}}}"},
        {"[{_id: 0, a: 1}, {_id: 1}, {_id: 2, a: {$maxKey: 1}}]", "{a: {$gte: {$maxKey: 1}}}"},
        {"[{_id: 0, a: 1}, {_id: 1}, {_id: 2, a: {$maxKey: 1}}]", "{a: {$lt: {$maxKey: 1}}}"},
        {"[{_id: 0, a: [1, 2]}, {_id: 1, a: {x: 1}}, {_id: 2}]", "{'a.x': {$lte: {$maxKey: 1}}}"},
        // Positional paths.
        {"[{_id: 0, a: [{x: 1}]}, {_id: 1, a: [null]}, {_id: 2, a: [2]}]", "{'a.0': null}"},
        {"[{_id: 0, a: [{'0': 5}]}, {_id: 1, a: [5]}]", "{'a.0': 5}"},
        {"[{_id: 0, a: [[1], 3]}, {_id: 1, a: [1]}, {_id: 2, a: [{'0': 1}]}]", "{a: {$elemMatch: {'0': {$lt: 2}}}}"},
        // A predicate under $elemMatch names a field of the array member,
        // not of the index key.
        {"[{_id: 0, a: {b: 'x'}}, {_id: 1, a: {b: 'y'}}]", "{a: {$elemMatch: {b: /x/}}}"},
        {"[{_id: 0, a: {'0': 'x'}}, {_id: 1, a: {'0': 'y'}}]", "{a: {$elemMatch: {'0': /x/}}}"},
        {"[{_id: 0, a: [{b: 1}], b: 2}, {_id: 1, a: [{x: 'x'}]}]", "{a: {$elemMatch: {$or: [{b: 1}, {x: /x/}]}}}"},
        // Children of an $or on one index, one of them checked on the key.
        {"[{_id: 0, b: [1]}, {_id: 1, b: 2}]", "{$or: [{'b.x': /^xa/i}, {b: {$mod: [2, 0]}}, {b: {$lt: 1e300}}]}"},
        {"[{_id: 0, b: 1}, {_id: 1, b: 'x'}]", "{$or: [{b: /x/}, {b: 1}]}"},
        {"[{_id: 0, b: 1}, {_id: 1, b: 'x'}]", "{$or: [{b: 1}, {b: /x/}]}"},
        // NaN and the infinities.
        {"[{_id: 0, a: NaN}, {_id: 1, a: Infinity}, {_id: 2, a: -Infinity}, {_id: 3, a: 1.5}]", "{a: {$type: 1}}"},
        {"[{_id: 0, a: NaN}, {_id: 1, a: Infinity}, {_id: 2, a: -Infinity}, {_id: 3, a: 2}]", "{a: {$mod: [2, 0]}}"},
        // $type codes without a type class.
        {"[{_id: 0, a: 1}, {_id: 1}]", "{a: {$type: 0}}"},
        {"[{_id: 0, a: 1}, {_id: 1}]", "{a: {$type: 19}}"},
        {"[{_id: 0, a: 1}, {_id: 1}]", "{a: {$type: 126}}"},
        // A sort through an intersection of scans of one multikey field,
        // each over another predicate's bounds.
        {"[{_id: 0, b: [{x: 1}, 5]}, {_id: 1, b: 5}]", "{b: {$gt: 2, $lte: {$maxKey: 1}}}", "{b: -1}"},
        {"[{_id: 0, b: [-1, {x: 1}]}, {_id: 1, b: 0}]", "{b: {$gt: {$maxKey: 1}, $lt: 1}}", "{b: -1}"},
        // A sort after an equality prefix through a multikey index, whose
        // scan holds every value of the sort field.
        {"[{_id: 0, c: 5, a: [1, 3]}, {_id: 1, c: 5, a: 2.5}]", "{c: 5, a: {$gt: 2}}", "{a: 1}"},
    };
    for (const auto& c : cases) {
        const BSONObj wrapped = withKeyBoundaries(fromjson(std::string("{d: ") + c.docs + "}"));
        std::vector<BSONObj> docs;
        for (BSONObjIterator it(wrapped.getField("d").embeddedObject()); it.hasMore();)
            docs.push_back(it.next().embeddedObject().getOwned());
        load(docs);
        Request request;
        request.query = withKeyBoundaries(fromjson(c.query));
        request.sort = fromjson(c.sort);
        EXPECT_EQ("", disagreement(request)) << c.query << " sorted " << c.sort << " over " << c.docs;
    }
}

}  // namespace
}  // namespace telvo::unittest
