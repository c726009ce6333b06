// A count over an index range and an index scan of a simple range hand out
// exactly the entries whose keys lie between the range's start and end key by
// the BSON comparison under the key pattern: generated documents of mixed
// types, compound and single-field indexes in every direction, ranges whose
// ends fall on, between and beside the keys, inclusive and exclusive, scanned
// both ways.
//
// A count also agrees with the scan of the same range over an index of
// several buckets, multikey or not, with yields between its works.
//
// TELVO_DIFFERENTIAL_CASES sets the number of generated ranges;
// TELVO_LONG_DIFFERENTIAL runs the second test over more collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/count.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/index/mixed_index_key_values_test_support.h"
#include "telvo/foundation/random.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

constexpr int kRangeEndDefaultCases = 400;
constexpr int kRangeEndDocuments = 160;
constexpr std::int32_t kRangeEndSeed = 20261217;

class RangeEndDifferentialTest : public unittest::StageCollectionTest {
protected:
    struct Entry {
        BSONObj key;
        DiskLoc loc;
    };

    // The index key of doc under pattern: the values of its fields, in
    // pattern order, under empty names.
    static BSONObj keyOf(const BSONObj& doc, const BSONObj& pattern) {
        BSONObjBuilder key;
        BSONObjIterator it(pattern);
        while (it.hasMore())
            key.appendAs(doc.getField(it.next().fieldName()), "");
        return key.obj();
    }

    static int signOf(int x) {
        return x < 0 ? -1 : (x > 0 ? 1 : 0);
    }

    // The plain road: the records whose key lies in the range, sorted.
    static std::vector<DiskLoc> expectedLocs(const std::vector<Entry>& entries, const BSONObj& pattern,
                                             const BSONObj& start, bool startInclusive, const BSONObj& end,
                                             bool endInclusive, int direction) {
        std::vector<DiskLoc> locs;
        for (const Entry& e : entries) {
            const int fromStart = direction * signOf(e.key.woCompare(start, pattern, false));
            const int toEnd = direction * signOf(e.key.woCompare(end, pattern, false));
            const bool afterStart = fromStart > 0 || (fromStart == 0 && startInclusive);
            const bool beforeEnd = toEnd < 0 || (toEnd == 0 && endInclusive);
            if (afterStart && beforeEnd)
                locs.push_back(e.loc);
        }
        std::sort(locs.begin(), locs.end());
        return locs;
    }

    // The count of the range; with yieldEvery, the stage yields (with no
    // write meanwhile) after every yieldEvery-th work.
    long long countOf(const IndexDescriptor* index, const BSONObj& start, bool startInclusive, const BSONObj& end,
                      bool endInclusive, int mostWorks = 10 * kRangeEndDocuments, int yieldEvery = 0) {
        CountParams params;
        params.descriptor = index;
        params.startKey = start;
        params.startKeyInclusive = startInclusive;
        params.endKey = end;
        params.endKeyInclusive = endInclusive;
        WorkingSet ws;
        Count count(params, &ws);
        long long n = 0;
        for (int works = 1; works <= mostWorks; ++works) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = count.work(&id);
            if (state == PlanStage::IS_EOF)
                return n;
            n += state == PlanStage::ADVANCED;
            if (yieldEvery > 0 && works % yieldEvery == 0) {
                count.prepareToYield();
                count.recoverFromYield();
            }
        }
        ADD_FAILURE() << "the count did not finish";
        return n;
    }

    std::vector<DiskLoc> scanOf(const IndexDescriptor* index, const BSONObj& start, const BSONObj& end,
                                bool endInclusive, int direction, int mostWorks = 10 * kRangeEndDocuments) {
        IndexScanParams params;
        params.descriptor = index;
        params.bounds.isSimpleRange = true;
        params.bounds.startKey = start;
        params.bounds.endKey = end;
        params.bounds.endKeyInclusive = endInclusive;
        params.direction = direction;
        WorkingSet ws;
        IndexScan scan(params, &ws, nullptr);
        std::vector<DiskLoc> locs;
        for (int works = 0; works < mostWorks; ++works) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = scan.work(&id);
            if (state == PlanStage::IS_EOF) {
                std::sort(locs.begin(), locs.end());
                return locs;
            }
            if (state == PlanStage::ADVANCED) {
                locs.push_back(ws.get(id)->loc);
                ws.free(id);
            }
        }
        ADD_FAILURE() << "the scan did not finish";
        return locs;
    }
};

TEST_F(RangeEndDifferentialTest, CountAndScanHandOutTheEntriesInsideTheRange) {
    const std::vector<BSONObj> pool = unittest::mixedIndexKeyValues();
    PseudoRandom random(kRangeEndSeed);
    auto below = [&random](std::size_t n) {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(random.nextInt32()) % n);
    };
    std::vector<BSONObj> docs;
    for (int i = 0; i < kRangeEndDocuments; ++i) {
        BSONObjBuilder d;
        d.append("_id", i);
        d.appendAs(pool[below(pool.size())].firstElement(), "a");
        d.appendAs(pool[below(pool.size())].firstElement(), "b");
        docs.push_back(d.obj());
    }
    const std::vector<DiskLoc> docLocs = insert(docs);

    const std::vector<BSONObj> patterns = {
        BSONObjBuilder().append("a", 1).append("b", 1).obj(),
        BSONObjBuilder().append("a", 1).append("b", -1).obj(),
        BSONObjBuilder().append("a", -1).append("b", 1).obj(),
        BSONObjBuilder().append("a", -1).obj(),
    };
    std::vector<const IndexDescriptor*> indexes;
    std::vector<std::vector<Entry>> entries(patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        indexes.push_back(addIndex(patterns[p]));
        ASSERT_NE(indexes.back(), nullptr);
        for (std::size_t i = 0; i < docs.size(); ++i)
            entries[p].push_back({keyOf(docs[i], patterns[p]), docLocs[i]});
    }

    // A range end: an entry's own key, or a key of pool values (a key beside
    // or between entries).
    auto rangeKey = [&](std::size_t p) {
        if (below(2) == 0)
            return entries[p][below(entries[p].size())].key;
        BSONObjBuilder key;
        for (int i = 0; i < patterns[p].nFields(); ++i)
            key.appendAs(pool[below(pool.size())].firstElement(), "");
        return key.obj();
    };

    const int cases = unittest::differentialCases(kRangeEndDefaultCases);
    for (int c = 0; c < cases; ++c) {
        const std::size_t p = below(patterns.size());
        const BSONObj start = rangeKey(p);
        const BSONObj end = rangeKey(p);
        const bool startInclusive = below(2) == 0;
        const bool endInclusive = below(2) == 0;
        const std::string shown = "index " + patterns[p].toString() + " start " + start.toString() +
            (startInclusive ? " inclusive" : " exclusive") + " end " + end.toString() +
            (endInclusive ? " inclusive" : " exclusive");

        const std::vector<DiskLoc> forwards =
            expectedLocs(entries[p], patterns[p], start, startInclusive, end, endInclusive, 1);
        ASSERT_EQ(countOf(indexes[p], start, startInclusive, end, endInclusive),
                  static_cast<long long>(forwards.size()))
            << "count over " << shown;

        for (const int direction : {1, -1}) {
            ASSERT_EQ(scanOf(indexes[p], start, end, endInclusive, direction),
                      expectedLocs(entries[p], patterns[p], start, true, end, endInclusive, direction))
                << "scan direction " << direction << " over " << shown;
        }
    }
}

// Enough documents that each index spans several buckets, so that counts
// step from bucket to bucket as well as inside one.
constexpr int kManyBucketDocuments = 1500;
constexpr int kManyBucketCases = 40;

TEST_F(RangeEndDifferentialTest, ACountOverManyBucketsAndYieldsAgreesWithTheScan) {
    const std::vector<BSONObj> pool = unittest::mixedIndexKeyValues();
    PseudoRandom random(kRangeEndSeed + 1);
    auto below = [&random](std::size_t n) {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(random.nextInt32()) % n);
    };
    const BSONObj ascending = BSONObjBuilder().append("a", 1).obj();
    const BSONObj compound = BSONObjBuilder().append("a", -1).append("b", 1).obj();
    const int passes = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 12 : 2;
    for (int pass = 0; pass < passes; ++pass) {
        // Every other pass stores arrays in a as well: a multikey index,
        // whose count takes each record once, as the scan hands it out, by
        // the record locations that its end tests read.
        const bool multikey = pass % 2 == 1;
        for (int i = 0; i < kManyBucketDocuments; ++i) {
            BSONObjBuilder d;
            d.append("_id", i);
            if (multikey && below(4) == 0) {
                BSONArrayBuilder values(d.subarrayStart("a"));
                for (int v = 0; v < 3; ++v)
                    values.append(pool[below(pool.size())].firstElement());
                values.done();
            } else {
                d.appendAs(pool[below(pool.size())].firstElement(), "a");
            }
            d.appendAs(pool[below(pool.size())].firstElement(), "b");
            insert(d.obj());
        }
        const std::vector<const IndexDescriptor*> indexes = {addIndex(ascending), addIndex(compound)};
        ASSERT_NE(indexes[0], nullptr);
        ASSERT_NE(indexes[1], nullptr);

        const int mostWorks = 10 * 3 * kManyBucketDocuments;
        const int cases = unittest::differentialCases(kManyBucketCases);
        for (int c = 0; c < cases; ++c) {
            const std::size_t p = below(indexes.size());
            const int fields = indexes[p]->keyPattern().nFields();
            auto rangeKey = [&] {
                BSONObjBuilder key;
                for (int i = 0; i < fields; ++i)
                    key.appendAs(pool[below(pool.size())].firstElement(), "");
                return key.obj();
            };
            const BSONObj start = rangeKey();
            const BSONObj end = rangeKey();
            const bool endInclusive = below(2) == 0;
            const int yieldEvery = static_cast<int>(below(4)) * 37;
            std::vector<DiskLoc> scanned = scanOf(indexes[p], start, end, endInclusive, 1, mostWorks);
            scanned.erase(std::unique(scanned.begin(), scanned.end()), scanned.end());
            ASSERT_EQ(countOf(indexes[p], start, true, end, endInclusive, mostWorks, yieldEvery),
                      static_cast<long long>(scanned.size()))
                << "pass " << pass << " index " << indexes[p]->keyPattern().toString() << " start "
                << start.toString() << " end " << end.toString() << (endInclusive ? " inclusive" : " exclusive")
                << " yielding every " << yieldEvery << " works";
        }
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

}  // namespace
}  // namespace telvo
