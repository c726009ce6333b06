/*
 * Runs IndexScan over a real collection with an index, usually on the single field a, and checks
 * the keys, locations and statistics it answers. The fixture inserts documents and remembers their
 * locations, builds the scan's parameters and works a stage to its end, while free helpers make
 * bounds and generated documents. Hand-written tables cover ranges, repeats and yields. Other
 * tests compare two scans of the same data that must agree although they take different roads. The
 * index has to exist before parameters are made, since these look up its descriptor, and a scan
 * that yields is told of a deletion between prepareToYield and recoverFromYield.
 */
#include "telvo/db/exec/index_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <set>
#include <vector>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/random.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// An interval of integers, from start to end as the scan meets them.
struct Span {
    // For a backwards scan start is the larger of the two, as in {5, 4}.
    int start;
    int end;
};

// Simple-range bounds over one field; no end gives an empty end key.
IndexBounds simpleRange(int start, std::optional<int> end, bool endKeyInclusive) {
    // Without an end, endKey keeps its default empty object, which the scan reads as running to
    // the end of the index; endKeyInclusive then has nothing to act on.
    IndexBounds bounds;
    bounds.isSimpleRange = true;
    bounds.startKey = DOC("" << start);
    if (end)
        bounds.endKey = DOC("" << *end);
    bounds.endKeyInclusive = endKeyInclusive;
    return bounds;
}

// Builds interval-list bounds for the field a, with both ends of each span inclusive. The spans go
// in as given, without sorting or turning, so the caller lists them in the order the scan meets
// them: {{5, 4}, {2, 1}} for a backwards scan. No spans at all gives a field with an empty list,
// which matches nothing.
IndexBounds intervalLists(const std::vector<Span>& spans) {
    IndexBounds bounds;
    OrderedIntervalList list("a");
    for (const Span& span : spans)
        list.intervals.push_back(Interval(DOC("" << span.start << "" << span.end), true, true));
    bounds.fields.push_back(list);
    return bounds;
}

// Takes a fresh snapshot of the stage's statistics and answers the index part by value, because
// the tree that owns it is destroyed on return. The cast relies on the stage being an index scan,
// which the stage type check confirms.
IndexScanStats specificStats(PlanStage* stage) {
    std::unique_ptr<PlanStageStats> stats = stage->getStats();
    EXPECT_EQ(stats->stageType, STAGE_IXSCAN);
    return *static_cast<const IndexScanStats*>(stats->specific.get());
}

// count documents {_id: i, a: v}, v a number, a one-letter string, null,
// an object or an array of two numbers, drawn from random.
std::vector<BSONObj> mixedDocs(std::mt19937& random, int count) {
    // Answers 0 to limit - 1, so limit must be positive. The engine is passed by reference and
    // each call advances it, so the documents depend on the seed and on the order of the draws.
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const auto valueOf = [&](BSONObjBuilder& builder, const char* name) {
        // Cases 0 to 4 come up about once in eight each; the remaining three values fall to
        // default, so plain integers from -1 to 4 are the most frequent and many documents share a
        // key.
        switch (pick(8)) {
            case 0:
                // Gives -1 to 4.5 in steps of a half. An even draw makes a whole number, such as 6
                // / 2.0 - 1 = 2, which compares equal to the integer 2 of another document; an odd
                // draw falls between two integers.
                builder.append(name, pick(12) / 2.0 - 1);
                break;
            case 1:
                builder.append(name, std::string(1, static_cast<char>('a' + pick(4))));
                break;
            case 2:
                builder.appendNull(name);
                break;
            case 3:
                builder.append(name, DOC("b" << pick(3)));
                break;
            case 4:
                // The object's field names "0" and "1" are the array's positions. One such
                // document gives the index several entries at one location, which is what makes it
                // multikey.
                builder.appendArray(name, DOC("0" << pick(6) << "1" << pick(6)));
                break;
            default:
                builder.append(name, pick(6) - 1);
                break;
        }
    };
    std::vector<BSONObj> docs;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        valueOf(doc, "a");
        docs.push_back(doc.obj());
    }
    return docs;
}

// Fixture for scans over an index on a. The collection and its index are made by the test body
// rather than at set-up, so a test that alters them can build them again for each case.
class IndexScanTest : public unittest::StageCollectionTest {
protected:
    // Inserts docs, keeping their locations in _locs, and indexes a.
    const IndexDescriptor* indexOverA(const std::vector<BSONObj>& docs) {
        // The documents go in before the index exists, so the index is built over a filled
        // collection. _locs keeps the order of docs: _locs[0] is the location of the first.
        _locs = insert(docs);
        return addIndex(DOC("a" << 1));
    }
    // Fills the collection with a = 1 to 6, one key to a record, so the index is not multikey and
    // _locs[i] is the record whose key is i + 1.
    const IndexDescriptor* indexOverOneToSix() {
        std::vector<BSONObj> docs;
        for (int a = 1; a <= 6; ++a)
            docs.push_back(DOC("_id" << a << "a" << a));
        return indexOverA(docs);
    }

    IndexScanParams params(IndexBounds bounds, int direction = 1, uint64_t maxScan = 0) {
        IndexScanParams p;
        // Looked up on each call rather than kept, since some tests drop the collection and index
        // it again between cases, after which an earlier descriptor no longer serves.
        p.descriptor = collection()->getIndexCatalog()->findIndexByKeyPattern(DOC("a" << 1));
        p.bounds = std::move(bounds);
        p.direction = direction;
        p.maxScan = maxScan;
        return p;
    }

    // Works stage to its end, answering the first key element of each
    // result, checking every result is a LOC_AND_IDX member with one key.
    static std::vector<int> drainKeys(PlanStage* stage, WorkingSet* ws, std::vector<DiskLoc>* locs = nullptr) {
        // Keys are reduced to int, so 2 and 2.5 cannot be told apart in the answer; a test over
        // mixed values passes locs to compare the records too.
        std::vector<int> keys;
        // A limit on the calls turns a scan that never ends into a failure instead of a hang.
        // NEED_TIME answers use it up as well.
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage->work(&id);
            if (state == PlanStage::IS_EOF)
                return keys;
            if (state == PlanStage::NEED_TIME)
                continue;
            EXPECT_EQ(state, PlanStage::ADVANCED);
            if (state != PlanStage::ADVANCED)
                return keys;
            WorkingSetMember* member = ws->get(id);
            EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_IDX);
            EXPECT_EQ(member->keyData.size(), 1u);
            keys.push_back(member->keyData[0].keyData.firstElement().numberInt());
            if (locs)
                locs->push_back(member->loc);
            // The member is released only after its key and location were read, and doing it for
            // each result keeps the working set from growing with the scan.
            ws->free(id);
        }
        ADD_FAILURE() << "the scan did not finish";
        return keys;
    }

    std::vector<DiskLoc> _locs;
};

// One scan over the keys 1 to 6, with the keys it hands out in order and the number it examines.
// The two differ where the scan stands on a key out of bounds.
struct RangeCase {
    const char* name;
    IndexBounds bounds;
    int direction;
    uint64_t maxScan;
    std::vector<int> keys;
    uint64_t keysExamined;
};

TEST_F(IndexScanTest, ScansItsBoundsAndCountsEachKeyOnce) {
    // With the lists {1, 2} and {4, 5} the scan counts 1 and 2, then 3, on which it learns that it
    // must jump, then 4 and 5; key 6 is past the last interval and is not counted, which makes 5
    // examined for 4 returned. With maxScan 3 the keys 1, 2 and 3 use up the allowance, so the
    // scan ends before 4 and returns {1, 2}.
    const RangeCase cases[] = {
        {"inclusive simple range", simpleRange(2, 4, true), 1, 0, {2, 3, 4}, 3},
        {"exclusive end key", simpleRange(2, 4, false), 1, 0, {2, 3}, 2},
        {"backwards", simpleRange(4, 2, true), -1, 0, {4, 3, 2}, 3},
        {"empty end key runs to the end of the index", simpleRange(2, std::nullopt, false), 1, 0,
         {2, 3, 4, 5, 6}, 5},
        {"maxScan 2 with an end key returns the first two keys", simpleRange(2, 4, true), 1, 2, {2, 3}, 2},
        {"maxScan 1 returns one key", simpleRange(2, 4, true), 1, 1, {2}, 1},
        {"maxScan bounds a scan with an empty end key", simpleRange(2, std::nullopt, false), 1, 2, {2, 3}, 2},
        {"maxScan beyond the range changes nothing", simpleRange(2, 4, true), 1, 10, {2, 3, 4}, 3},
        {"interval lists jump over the gap and count the key jumped from",
         intervalLists({{1, 2}, {4, 5}}), 1, 0, {1, 2, 4, 5}, 5},
        {"interval lists backwards", intervalLists({{5, 4}, {2, 1}}), -1, 0, {5, 4, 2, 1}, 5},
        {"maxScan bounds interval lists", intervalLists({{1, 2}, {4, 5}}), 1, 3, {1, 2}, 3},
        {"an empty interval list scans nothing", intervalLists({}), 1, 0, {}, 0},
    };
    indexOverOneToSix();
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        IndexScan scan(params(c.bounds, c.direction, c.maxScan), &ws, nullptr);
        EXPECT_EQ(drainKeys(&scan, &ws), c.keys);
        const IndexScanStats stats = specificStats(&scan);
        EXPECT_EQ(stats.keysExamined, c.keysExamined);
        EXPECT_TRUE(scan.getStats()->common.isEOF);
        EXPECT_EQ(scan.getStats()->common.advanced, c.keys.size());

        // A finished scan keeps answering IS_EOF when it is worked again.
        WorkingSetID id = WorkingSet::INVALID_ID;
        EXPECT_EQ(scan.work(&id), PlanStage::IS_EOF);
    }
}

TEST_F(IndexScanTest, ReportsWhatItScansBeforeItWorks) {
    indexOverOneToSix();
    WorkingSet ws;
    // The interval runs upwards while the direction is -1. That does not matter here, because the
    // scan is never worked and only reports its parameters.
    IndexScan scan(params(intervalLists({{1, 2}}), -1), &ws, nullptr);
    std::unique_ptr<PlanStageStats> stats = scan.getStats();
    EXPECT_FALSE(stats->common.isEOF);
    EXPECT_EQ(stats->common.works, 0u);
    EXPECT_TRUE(stats->children.empty());
    std::unique_ptr<PlanStageStats> copy = stats->clone();
    // The original is destroyed before the copy is read, so the checks below hold only if the
    // clone has its own key pattern and bounds.
    stats.reset();
    const auto* specific = static_cast<const IndexScanStats*>(copy->specific.get());
    EXPECT_EQ(specific->indexType, "BtreeCursor");
    EXPECT_EQ(specific->indexName, "a_1");
    EXPECT_EQ(specific->keyPattern.toString(), "{ a: 1 }");
    EXPECT_EQ(specific->indexBounds.toString(), intervalLists({{1, 2}}).toBSON().toString());
    EXPECT_TRUE(specific->keyPattern.isOwned());
    EXPECT_EQ(specific->direction, -1);
    EXPECT_FALSE(specific->isMultiKey);
    EXPECT_EQ(specific->keysExamined, 0u);
}

// One setting of doNotDedup, with the keys handed out and the two duplicate counters expected from
// it.
struct DedupCase {
    const char* name;
    bool doNotDedup;
    std::vector<int> keys;
    uint64_t dupsTested;
    uint64_t dupsDropped;
};

TEST_F(IndexScanTest, HandsOutARecordOfAMultikeyIndexOnce) {
    const DedupCase cases[] = {
        {"dedup", false, {1, 3}, 3, 1},
        {"doNotDedup", true, {1, 2, 3}, 0, 0},
    };
    // The first record has the entries 1 and 2 at one location, the second the entry 3. With the
    // duplicate test on, all three entries are tested and 2 is dropped as a repeat of 1, leaving
    // {1, 3}; with it off nothing is tested and all three come out.
    indexOverA({fromjson("{_id: 1, a: [1, 2]}"), DOC("_id" << 2 << "a" << 3)});
    for (const DedupCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        IndexScanParams p = params(simpleRange(1, 3, true));
        p.doNotDedup = c.doNotDedup;
        IndexScan scan(p, &ws, nullptr);
        EXPECT_EQ(drainKeys(&scan, &ws), c.keys);
        const IndexScanStats stats = specificStats(&scan);
        EXPECT_TRUE(stats.isMultiKey);
        EXPECT_EQ(stats.dupsTested, c.dupsTested);
        EXPECT_EQ(stats.dupsDropped, c.dupsDropped);
    }
}

// One kind of invalidation, with the keys still handed out after it and the number of forgotten
// locations.
struct ForgetCase {
    const char* name;
    InvalidationType type;
    std::vector<int> keysAfter;
    uint64_t seenInvalidated;
};

// Hands out key 1 of a record that also has key 2, then reports that record as deleted or changed
// during a yield. After a deletion the location is forgotten, so key 2 comes out as if it were
// new; after a mutation it is remembered and key 2 is dropped as a repeat.
TEST_F(IndexScanTest, ForgetsAHandedOutLocationOnlyWhenItsRecordIsDeleted) {
    const ForgetCase cases[] = {
        {"deletion", INVALIDATION_DELETION, {2, 3}, 1},
        {"mutation", INVALIDATION_MUTATION, {3}, 0},
    };
    indexOverA({fromjson("{_id: 1, a: [1, 2]}"), DOC("_id" << 2 << "a" << 3)});
    for (const ForgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        IndexScan scan(params(simpleRange(1, 3, true)), &ws, nullptr);
        WorkingSetID id = WorkingSet::INVALID_ID;
        ASSERT_EQ(scan.work(&id), PlanStage::ADVANCED);
        EXPECT_EQ(ws.get(id)->loc, _locs[0]);
        scan.prepareToYield();
        // Only the stage is told; the record and its entries stay in the collection. That is why
        // entry 2 is still there to show whether the location was forgotten.
        scan.invalidate(_locs[0], c.type);
        scan.recoverFromYield();
        EXPECT_EQ(drainKeys(&scan, &ws), c.keysAfter);
        std::unique_ptr<PlanStageStats> stats = scan.getStats();
        // The common counter rises for both kinds of invalidation, while seenInvalidated rises
        // only when a location handed out was dropped from the set.
        EXPECT_EQ(stats->common.invalidates, 1u);
        EXPECT_EQ(stats->common.yields, 1u);
        EXPECT_EQ(stats->common.unyields, 1u);
        EXPECT_EQ(static_cast<const IndexScanStats*>(stats->specific.get())->seenInvalidated,
                  c.seenInvalidated);
    }
}

// Bounds for a scan that loses the entry for 2 after handing out 1, and the keys expected from
// there on.
struct MovedCursorCase {
    const char* name;
    IndexBounds bounds;
    std::vector<int> keysAfter;
};

TEST_F(IndexScanTest, ChecksTheEndAgainWhenTheEntryUnderTheCursorIsDeletedDuringAYield) {
    // Recovery leaves the cursor on 3, which has to be checked against the bounds afresh. It lies
    // inside 1 to 6 and is returned; it is past the end key 2, so the scan ends; it falls in the
    // gap between {1, 2} and {4, 4}, so the scan jumps on to 4.
    const MovedCursorCase cases[] = {
        {"the scan goes on from the next entry", simpleRange(1, 6, true), {3, 4, 5, 6}},
        {"the next entry is past the end key", simpleRange(1, 2, true), {}},
        {"the next entry is out of the interval lists", intervalLists({{1, 2}, {4, 4}}), {4}},
    };
    for (const MovedCursorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built again for each case, because the case deletes a record; the drop at the end of the
        // loop clears the way for the same _id values.
        indexOverOneToSix();
        WorkingSet ws;
        IndexScan scan(params(c.bounds), &ws, nullptr);
        WorkingSetID id = WorkingSet::INVALID_ID;
        ASSERT_EQ(scan.work(&id), PlanStage::ADVANCED);
        ws.free(id);

        scan.prepareToYield();
        // After handing out key 1 the cursor already stands on key 2, whose record is _locs[1].
        // The stage hears of the deletion while its position is saved and before the record goes.
        scan.invalidate(_locs[1], INVALIDATION_DELETION);
        collection()->deleteDocument(_locs[1]);
        scan.recoverFromYield();

        EXPECT_EQ(specificStats(&scan).yieldMovedCursor, 1u);
        EXPECT_EQ(drainKeys(&scan, &ws), c.keysAfter);
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

// A scan over intervals with gaps, which it skips, yields after every work
// while a writer inserts and removes entries behind it, under it and ahead
// of it, in its intervals and in its gaps, so that buckets split and merge
// around the cursor: a sound index is never refused, the keys come in
// order, and every entry in the bounds that stayed for the whole scan is
// returned once. Both directions.
TEST_F(IndexScanTest, ASkippingScanYieldingAmongWritesIsNeverRefused) {
    constexpr int kKeys = 1200;
    // Given upwards, these leave gaps before 50, between 300 and 500, between 700 and 900, and
    // after 1150, so the scan has to seek several times among the changing buckets.
    const std::vector<Span> forward = {{50, 300}, {500, 700}, {900, 1150}};
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        std::map<int, DiskLoc> present;
        // Even keys at first; the writer adds odd ones.
        for (int a = 0; a < kKeys; a += 2)
            present[a] = insert(DOC("_id" << a << "a" << a));
        addIndex(DOC("a" << 1));
        std::vector<Span> spans = forward;
        // Both the list and each span are turned, giving {1150, 900}, {700, 500}, {300, 50}, since
        // intervalLists keeps the order it is given.
        if (direction < 0) {
            std::reverse(spans.begin(), spans.end());
            for (Span& span : spans)
                std::swap(span.start, span.end);
        }
        const auto inBounds = [&](int a) {
            return std::any_of(forward.begin(), forward.end(),
                               [a](const Span& span) { return span.start <= a && a <= span.end; });
        };
        // Keys taken out during the scan. They are never put back, and the final comparison leaves
        // them out because they may or may not have been returned before their removal.
        std::set<int> removed;
        PseudoRandom random(17);
        WorkingSet ws;
        IndexScan scan(params(intervalLists(spans), direction), &ws, nullptr);
        std::vector<int> keys;
        // Starts just outside the keys on the side where the scan begins, so the first changes
        // fall near that end until a key has been returned.
        int last = direction > 0 ? -1 : kKeys;
        // Far more works than there are keys; if they run out, the isEOF assertion after the loop
        // fails.
        for (int works = 0; works < 20 * kKeys; ++works) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = scan.work(&id);
            if (state == PlanStage::IS_EOF)
                break;
            if (state == PlanStage::ADVANCED) {
                keys.push_back(ws.get(id)->keyData[0].keyData.firstElement().numberInt());
                last = keys.back();
                ws.free(id);
            }
            scan.prepareToYield();
            // Near the cursor, on both sides: an insertion of a key not there
            // and a removal of one that is; a removed key never comes back, so
            // that no key is met twice.
            for (int change = 0; change < 2; ++change) {
                // The mask makes the random number non-negative, so the remainder is 0 to 40 and
                // the offset -20 to 20. The clamp keeps the key within 0 to 1199: with last = -1
                // and an offset of -20, the result -21 becomes 0.
                const int a = std::clamp(last + (random.nextInt32() & 0xffff) % 41 - 20, 0, kKeys - 1);
                const auto found = present.find(a);
                if (removed.count(a) != 0)
                    continue;
                if (found == present.end()) {
                    present[a] = insert(DOC("_id" << a << "a" << a));
                } else {
                    // The stage is told before the record is deleted, while it is yielded, as its
                    // contract for deletions needs.
                    scan.invalidate(found->second, INVALIDATION_DELETION);
                    collection()->deleteDocument(found->second);
                    present.erase(found);
                    removed.insert(a);
                }
            }
            scan.recoverFromYield();
        }
        ASSERT_TRUE(scan.isEOF());
        for (size_t i = 1; i < keys.size(); ++i)
            ASSERT_EQ(direction, keys[i] > keys[i - 1] ? 1 : -1) << keys[i - 1] << " then " << keys[i];
        // Only even keys can be required, because they were there before the scan began. An odd
        // key is inserted during the scan and is returned or not depending on which side of the
        // cursor it landed.
        std::vector<int> stayed;
        for (int a = 0; a < kKeys; a += 2) {
            if (inBounds(a) && removed.count(a) == 0)
                stayed.push_back(a);
        }
        std::vector<int> returnedEven;
        for (int a : keys) {
            if (a % 2 == 0 && removed.count(a) == 0)
                returnedEven.push_back(a);
        }
        // A backwards scan collects its keys downwards, whereas stayed was filled upwards.
        if (direction < 0)
            std::reverse(returnedEven.begin(), returnedEven.end());
        EXPECT_EQ(stayed, returnedEven);
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

TEST_F(IndexScanTest, AddsTheKeyWithFieldNamesAsMetadata) {
    insert(DOC("_id" << 1 << "a" << 3 << "b" << 4));
    const IndexDescriptor* index = addIndex(DOC("a" << 1 << "b" << -1));
    IndexScanParams p;
    p.descriptor = index;
    p.bounds.isSimpleRange = true;
    BSONObjBuilder start;
    // The first entry of an index on {a: 1, b: -1} has the lowest a and the highest b, so a
    // forward scan from the very beginning starts at MinKey for a and MaxKey for b. With no end
    // key it runs to the end.
    start.appendMinKey("");
    start.appendMaxKey("");
    p.bounds.startKey = start.obj();
    p.addKeyMetadata = true;
    WorkingSet ws;
    IndexScan scan(p, &ws, nullptr);
    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(scan.work(&id), PlanStage::ADVANCED);
    WorkingSetMember* member = ws.get(id);
    ASSERT_TRUE(member->hasComputed(COMPUTED_INDEX_KEY));
    const auto* datum = static_cast<const IndexKeyComputedData*>(member->getComputed(COMPUTED_INDEX_KEY));
    EXPECT_EQ(datum->getKey().toString(), "{ a: 3, b: 4 }");
    EXPECT_EQ(member->keyData[0].indexKeyPattern.toString(), "{ a: 1, b: -1 }");
}

TEST_F(IndexScanTest, JumpsThroughTheBoundsOfAnIndexOfMoreFieldsThanItsSeekTargetsHoldInPlace) {
    // Five fields of 0 or 1; the bounds keep e == 1 and skip over the rest.
    const char* const fields[] = {"a", "b", "c", "d", "e"};
    std::vector<BSONObj> docs;
    for (int bits = 0; bits < 32; ++bits) {
        BSONObjBuilder doc;
        doc.append("_id", bits);
        // Field a takes the highest of the five bits and e the lowest, so index order is the
        // numeric order of bits. For example 5 is 00101, which sets c and e.
        for (int f = 0; f < 5; ++f)
            doc.append(fields[f], (bits >> (4 - f)) & 1);
        docs.push_back(doc.obj());
    }
    insert(docs);
    BSONObjBuilder pattern;
    for (const char* field : fields)
        pattern.append(field, 1);
    IndexScanParams p;
    p.descriptor = addIndex(pattern.obj());
    for (const char* field : fields) {
        // Only e is narrowed, to the point 1. As the last field of the key it cannot be reached by
        // one contiguous range, so the scan seeks anew for each combination of the other four.
        OrderedIntervalList list(field);
        list.intervals.push_back(std::string(field) == "e" ? Interval(DOC("" << 1 << "" << 1), true, true)
                                                           : IndexBoundsBuilder::allValues());
        p.bounds.fields.push_back(list);
    }
    WorkingSet ws;
    IndexScan scan(std::move(p), &ws, nullptr);
    std::vector<int> ids;
    for (int i = 0; i < 100 && !scan.isEOF(); ++i) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        if (scan.work(&id) != PlanStage::ADVANCED)
            continue;
        const BSONObj key = ws.get(id)->keyData[0].keyData;
        // Reads the key's five digits back into the number the document was made from: {0, 0, 1,
        // 0, 1} gives 5.
        int bits = 0;
        for (BSONObjIterator it(key); it.hasMore();)
            bits = bits * 2 + it.next().numberInt();
        ids.push_back(bits);
        ws.free(id);
    }
    std::vector<int> expected;
    // e == 1 means the lowest bit is set, hence the 16 odd numbers, in ascending order.
    for (int bits = 1; bits < 32; bits += 2)
        expected.push_back(bits);
    EXPECT_EQ(ids, expected);
    // Each key kept, and each key with e == 0 the scan jumped from: the
    // first seek lands on {0, 0, 0, 0, 0}, past its target {MinKey, ..., 1}.
    EXPECT_EQ(specificStats(&scan).keysExamined, 32u);
}

// Bounds of one field whose ends all have a compact form are checked against
// the stored keys in place; one interval whose ends have none (an object)
// sends the whole scan to the decoded keys. Over generated values of mixed
// types (numbers, strings, null, objects, whose keys are kept in BSON form,
// and arrays, which make the index multikey), both roads hand out the same
// entries in the same order and examine the same keys, forwards and
// backwards, when the object interval holds no indexed value.
TEST_F(IndexScanTest, BoundsCheckedInPlaceAnswerAsBoundsCheckedDecoded) {
    std::mt19937 random(20261222);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    indexOverA(mixedDocs(random, 60));
    // A point no indexed value equals, whose value has no compact form.
    const BSONObj absent = DOC("zz" << 1);
    // Start and end are the same object, so this is a point. The generated objects have the field
    // b, never zz, so it adds no results.
    const Interval absentObject(BSONObjBuilder().append("", absent).append("", absent).obj(), true, true);
    std::size_t handedOut = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<Interval> intervals;
        // Makes up to four ascending intervals that never touch. With start -1 and end 1 the upper
        // bound is 1 or 1.5 and the next interval begins at 2 or later.
        for (int low = -2; low < 6 && intervals.size() < 4;) {
            const int start = low + pick(2);
            const int end = start + pick(3);
            const bool point = start == end;
            // When start and end were drawn equal both ends are inclusive, because a point with an
            // open end would be an empty interval.
            intervals.push_back(
                Interval(DOC("" << start << "" << end + (pick(2) ? 0.5 : 0.0)), point || pick(2), point || pick(2)));
            low = end + 1 + pick(2);
        }
        // Strings sort after numbers, so appending this interval keeps the list in ascending
        // order.
        if (pick(3) == 0)
            intervals.push_back(Interval(DOC("" << "b" << "" << "c"), pick(2), pick(2)));
        const int direction = pick(2) ? 1 : -1;
        const auto boundsOf = [&](bool withObject) {
            IndexBounds bounds;
            OrderedIntervalList list("a");
            list.intervals.assign(intervals.begin(), intervals.end());
            // Objects sort after numbers and strings, so this one too belongs at the end of the
            // list before it is aligned.
            if (withObject)
                list.intervals.push_back(absentObject);
            bounds.fields.push_back(list);
            // The intervals were made ascending; this turns them to suit the direction, which the
            // scan expects of its bounds.
            IndexBoundsBuilder::alignBounds(&bounds, DOC("a" << 1), direction);
            return bounds;
        };
        WorkingSet inPlaceSet;
        IndexScan inPlace(params(boundsOf(false), direction), &inPlaceSet, nullptr);
        std::vector<DiskLoc> inPlaceLocs;
        const std::vector<int> inPlaceKeys = drainKeys(&inPlace, &inPlaceSet, &inPlaceLocs);
        WorkingSet decodedSet;
        IndexScan decoded(params(boundsOf(true), direction), &decodedSet, nullptr);
        std::vector<DiskLoc> decodedLocs;
        const std::vector<int> decodedKeys = drainKeys(&decoded, &decodedSet, &decodedLocs);
        const std::string label = boundsOf(false).toString() + " direction " + std::to_string(direction);
        EXPECT_EQ(inPlaceKeys, decodedKeys) << label;
        EXPECT_EQ(inPlaceLocs, decodedLocs) << label;
        // The decoded road also examines the key its scan stops at past the
        // numbers and strings when it meets an object before the end.
        const uint64_t inPlaceExamined = specificStats(&inPlace).keysExamined;
        const uint64_t decodedExamined = specificStats(&decoded).keysExamined;
        EXPECT_LE(inPlaceExamined, decodedExamined) << label;
        handedOut += inPlaceKeys.size();
    }
    // Guards against bounds that miss the data, where two empty scans would agree and prove
    // nothing.
    EXPECT_GT(handedOut, 200u);
}

TEST_F(IndexScanTest, FiltersOnTheIndexKey) {
    indexOverOneToSix();
    // Declared before the scan, since the stage keeps only the pointer it is given and does not
    // own the filter.
    ParsedFilter filter("{a: {$in: [2, 4]}}");
    WorkingSet ws;
    IndexScan scan(params(simpleRange(1, 5, true)), &ws, filter.get());
    EXPECT_EQ(drainKeys(&scan, &ws), (std::vector<int>{2, 4}));
    std::unique_ptr<PlanStageStats> stats = scan.getStats();
    // The range covers 1 to 5. Keys 2 and 4 pass and are counted by matchTested; 1, 3 and 5 are
    // rejected, each costing one NEED_TIME.
    EXPECT_EQ(static_cast<const IndexScanStats*>(stats->specific.get())->matchTested, 2u);
    EXPECT_EQ(stats->common.needTime, 3u);
}

// What one work of a scan answered: its state, and the location of the
// member it handed out (null otherwise).
struct WorkAnswer {
    PlanStage::StageState state;
    DiskLoc loc;
    bool operator==(const WorkAnswer&) const = default;
};

// Runs the same bounds twice, with and without keys, and requires the same answer from each single
// call as well as the same statistics. Rounds alternate between a simple range, intervals of
// numbers, and intervals with an object among them, so that leaving out the key is tried on each
// way of checking bounds.
TEST_F(IndexScanTest, WithoutKeysItExaminesAndHandsOutWhatItDoesWithThem) {
    std::mt19937 random(20261221);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    // Arrays among the values make the index multikey, so locations are
    // tested for repeats.
    indexOverA(mixedDocs(random, 40));
    // Records every answer, NEED_TIME and the final IS_EOF included, so that two scans compare
    // equal only if they take the same steps in the same order.
    const auto workToEnd = [](PlanStage* stage, WorkingSet* ws, bool withKeys) {
        std::vector<WorkAnswer> answers;
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage->work(&id);
            WorkAnswer answer{state, DiskLoc()};
            if (state == PlanStage::ADVANCED) {
                WorkingSetMember* member = ws->get(id);
                EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_IDX);
                EXPECT_EQ(member->keyData.size(), withKeys ? 1u : 0u);
                answer.loc = member->loc;
                ws->free(id);
            }
            answers.push_back(answer);
            if (state == PlanStage::IS_EOF)
                return answers;
        }
        ADD_FAILURE() << "the scan did not finish";
        return answers;
    };
    const BSONObj absent = DOC("zz" << 1);
    std::size_t handedOut = 0;
    uint64_t dropped = 0;
    for (int round = 0; round < 24; ++round) {
        const int direction = pick(2) ? 1 : -1;
        IndexBounds bounds;
        if (round % 3 == 0) {
            const int low = pick(4) - 1;
            // A simple range is not passed through alignBounds, so its ends are placed by hand:
            // the lower one first forwards, the higher one first backwards.
            bounds = direction == 1 ? simpleRange(low, low + pick(4), pick(2)) : simpleRange(low + pick(4), low, pick(2));
        } else {
            OrderedIntervalList list("a");
            for (int low = -2; low < 6 && list.intervals.size() < 3;) {
                const int start = low + pick(2);
                const int end = start + pick(3);
                list.intervals.push_back(Interval(DOC("" << start << "" << end), true, start == end || pick(2)));
                low = end + 1 + pick(2);
            }
            // A point of an object: the keys are then judged decoded.
            if (round % 3 == 2)
                list.intervals.push_back(Interval(BSONObjBuilder().append("", absent).append("", absent).obj(), true, true));
            bounds.fields.push_back(list);
            IndexBoundsBuilder::alignBounds(&bounds, DOC("a" << 1), direction);
        }
        // About one round in four stops after 1 to 5 keys, which shows that the limit falls on the
        // same key without the keys being handed out.
        const uint64_t maxScan = pick(4) == 0 ? static_cast<uint64_t>(1 + pick(5)) : 0;
        const std::string label = bounds.toString() + " direction " + std::to_string(direction);

        WorkingSet keyedSet;
        IndexScan keyed(params(bounds, direction, maxScan), &keyedSet, nullptr);
        IndexScanParams bare = params(bounds, direction, maxScan);
        bare.withoutKeys = true;
        WorkingSet bareSet;
        IndexScan keyless(std::move(bare), &bareSet, nullptr);
        const std::vector<WorkAnswer> keyedAnswers = workToEnd(&keyed, &keyedSet, true);
        EXPECT_EQ(workToEnd(&keyless, &bareSet, false), keyedAnswers) << label;

        const std::unique_ptr<PlanStageStats> keyedStats = keyed.getStats();
        const std::unique_ptr<PlanStageStats> keylessStats = keyless.getStats();
        EXPECT_EQ(keylessStats->common.works, keyedStats->common.works) << label;
        EXPECT_EQ(keylessStats->common.advanced, keyedStats->common.advanced) << label;
        EXPECT_EQ(keylessStats->common.needTime, keyedStats->common.needTime) << label;
        EXPECT_EQ(keylessStats->common.isEOF, keyedStats->common.isEOF) << label;
        const auto* keyedSpecific = static_cast<const IndexScanStats*>(keyedStats->specific.get());
        const auto* keylessSpecific = static_cast<const IndexScanStats*>(keylessStats->specific.get());
        // The answers do not reveal how many keys were examined or tested for repeats, so these
        // counters are compared separately.
        EXPECT_EQ(keylessSpecific->keysExamined, keyedSpecific->keysExamined) << label;
        EXPECT_EQ(keylessSpecific->dupsTested, keyedSpecific->dupsTested) << label;
        EXPECT_EQ(keylessSpecific->dupsDropped, keyedSpecific->dupsDropped) << label;
        handedOut += keyedStats->common.advanced;
        dropped += keyedSpecific->dupsDropped;
    }
    EXPECT_GT(handedOut, 60u);
    // At least one repeat must have been dropped, or the duplicate test without keys would not
    // have been exercised.
    EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace telvo
