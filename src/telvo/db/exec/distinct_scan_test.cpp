/*
 * Checks DistinctScan over small indexes built for each test, first with hand-written cases and
 * then against a model that reads all entries the slow way. A fixture makes scans over one working
 * set, and helpers turn the keys of results into short strings such as "1x", so that a whole
 * answer compares as a list. The cases cover runs, bounds, directions, multikey entries, counters
 * and yields with and without deletions. The generated test draws documents, an index and bounds,
 * computes the expected entries from the documents alone, and compares them with the scan's
 * results as members. Where they apply, it also works the scan by value and under split bounds. A
 * scan is gone before its collection is dropped, and a result is copied before the next work.
 */
#include "telvo/db/exec/distinct_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// [MinKey, MaxKey] met in orientation (+1 or -1).
Interval allValues(int orientation) {
    Interval interval = IndexBoundsBuilder::allValues();
    // A field is met from high to low when the scan direction and the field's sign in the key
    // pattern differ, and its interval must then start at MaxKey.
    if (orientation < 0)
        interval.reverse();
    return interval;
}

// [start, end], both inclusive, start met first.
Interval range(int start, int end) {
    // The two values are unnamed and told apart by position. Equal arguments, as in range(1, 1),
    // make an interval that holds one value.
    return IndexBoundsBuilder::makeRangeInterval(DOC("" << start << "" << end), true, true);
}

// An interval that holds the one string value.
Interval point(const std::string& value) {
    return IndexBoundsBuilder::makePointInterval(DOC("" << value));
}

// The bounds of a two-field key pattern {a, b}.
IndexBounds boundsOf(std::vector<Interval> a, std::vector<Interval> b) {
    // The lists stand in key pattern order, since bounds pair with key fields by position. An
    // empty vector gives a field without intervals, which no key can satisfy.
    IndexBounds bounds;
    bounds.fields = {OrderedIntervalList("a"), OrderedIntervalList("b")};
    bounds.fields[0].intervals.assign(a.begin(), a.end());
    bounds.fields[1].intervals.assign(b.begin(), b.end());
    return bounds;
}

// A key's values run together, strings unquoted: {"": 1, "": "x"} is "1x".
std::string valuesOf(const BSONObj& key) {
    // Anything but a string is printed as an int, so this suits keys of small whole numbers and
    // strings. Nothing separates the values: {"": 1, "": 5} reads "15", just as {"": 15} would.
    std::string text;
    BSONObjIterator it(key);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        text += e.type() == String ? e.str() : std::to_string(e.numberInt());
    }
    return text;
}

// Fixture that makes scans over a test collection and works them. The scans made here put their
// results into its one working set, so the helpers free each member once its values have been
// copied into a string.
class DistinctScanTest : public unittest::StageCollectionTest {
protected:
    std::unique_ptr<DistinctScan> makeScan(const IndexDescriptor* index, int direction, int fieldNo,
                                           const IndexBounds& bounds) {
        // The parameters may die with this call, as the stage keeps its own copy of the bounds.
        // The scan does keep the address of _ws, so it must not outlive the fixture.
        DistinctParams params;
        params.descriptor = index;
        params.direction = direction;
        params.bounds = bounds;
        params.fieldNo = fieldNo;
        return std::make_unique<DistinctScan>(params, &_ws);
    }

    // One full-range scan of a one-field index {a: 1}.
    std::unique_ptr<DistinctScan> makeScanOfA(const IndexDescriptor* index, const Interval& a = allValues(1)) {
        IndexBounds bounds;
        bounds.fields = {OrderedIntervalList("a")};
        bounds.fields[0].intervals = {a};
        return makeScan(index, 1, 0, bounds);
    }

    // Works scan once, expecting ADVANCED, and answers the result's key
    // values, checking the member's form.
    std::string next(DistinctScan* scan) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        PlanStage::StageState state;
        // NEED_TIME is a legal answer between results, so it is passed over here and not treated
        // as a failure.
        while ((state = scan->work(&id)) == PlanStage::NEED_TIME) {
        }
        EXPECT_EQ(state, PlanStage::ADVANCED);
        // EXPECT_EQ does not stop the helper, so this return keeps an id that names no member from
        // being looked up.
        if (state != PlanStage::ADVANCED)
            return "";
        WorkingSetMember* member = _ws.get(id);
        EXPECT_EQ(member->state, WorkingSetMember::LOC_AND_IDX);
        EXPECT_FALSE(member->loc.isNull());
        EXPECT_EQ(member->keyData.size(), 1u);
        // The text is made before the member is freed and before the scan works again, because the
        // key is a view of a block that a later work overwrites.
        std::string values = valuesOf(member->keyData.at(0).keyData);
        _ws.free(id);
        return values;
    }

    // Works scan to its end, answering the key values of its results.
    std::vector<std::string> drainValues(DistinctScan* scan) {
        std::vector<std::string> values;
        // The cap turns a scan that never reports its end into a test failure instead of a hang.
        // NEED_TIME answers count towards it as well as results.
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = scan->work(&id);
            if (state == PlanStage::IS_EOF)
                return values;
            if (state == PlanStage::ADVANCED) {
                values.push_back(valuesOf(_ws.get(id)->keyData.at(0).keyData));
                _ws.free(id);
            } else {
                EXPECT_EQ(state, PlanStage::NEED_TIME);
            }
        }
        ADD_FAILURE() << "the scan did not end";
        return values;
    }

    // The count is copied out while the returned statistics are still alive. The cast holds
    // because a distinct scan's specific statistics are a DistinctScanStats.
    static uint64_t keysExamined(DistinctScan* scan) {
        std::unique_ptr<PlanStageStats> stats = scan->getStats();
        return static_cast<const DistinctScanStats&>(*stats->specific).keysExamined;
    }

    WorkingSet _ws;
};

// Runs each row of a table of index, direction, wanted field and bounds over the same four
// documents, and then checks the counters the scan leaves behind.
TEST_F(DistinctScanTest, ReturnsTheFirstEntryOfEachRunWithinTheBounds) {
    struct Case {
        std::string name;
        BSONObj keyPattern;
        int direction;
        int fieldNo;
        IndexBounds bounds;
        std::vector<std::string> expected;
    };
    // The documents inserted below give the ascending index on a and b the entries 1x, 1y, 2x, 3z.
    // Forwards with the first field wanted, 1y is jumped over as part of the run of 1. Backwards
    // the order is 3z, 2x, 1y, 1x, so the run of 1 starts at 1y. With the second field wanted a
    // run is a pair of values, and all four entries are returned.
    const std::vector<Case> cases = {
        {"first field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({allValues(1)}, {allValues(1)}),
         {"1x", "2x", "3z"}},
        {"second field", DOC("a" << 1 << "b" << 1), 1, 1, boundsOf({allValues(1)}, {allValues(1)}),
         {"1x", "1y", "2x", "3z"}},
        {"backwards", DOC("a" << 1 << "b" << 1), -1, 0, boundsOf({allValues(-1)}, {allValues(-1)}),
         {"3z", "2x", "1y"}},
        {"descending field", DOC("a" << -1 << "b" << 1), 1, 0, boundsOf({allValues(-1)}, {allValues(1)}),
         {"3z", "2x", "1x"}},
        {"range of the first field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({range(2, 3)}, {allValues(1)}),
         {"2x", "3z"}},
        {"two ranges of the first field", DOC("a" << 1 << "b" << 1), 1, 0,
         boundsOf({range(0, 1), range(3, 4)}, {allValues(1)}), {"1x", "3z"}},
        {"point of the second field", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({allValues(1)}, {point("y")}),
         {"1y"}},
        {"point of the first field, second field wanted", DOC("a" << 1 << "b" << 1), 1, 1,
         boundsOf({range(1, 1)}, {allValues(1)}), {"1x", "1y"}},
        {"nothing in bounds", DOC("a" << 1 << "b" << 1), 1, 0, boundsOf({range(7, 9)}, {allValues(1)}), {}},
        // The leading values fall within a and rise across it: the runs
        // come in no one order of their values.
        {"second field descending", DOC("a" << 1 << "b" << -1), 1, 1, boundsOf({allValues(1)}, {allValues(-1)}),
         {"1y", "1x", "2x", "3z"}},
        {"second field descending, backwards", DOC("a" << 1 << "b" << -1), -1, 1,
         boundsOf({allValues(-1)}, {allValues(1)}), {"3z", "2x", "1x", "1y"}},
    };
    insert({DOC("_id" << 1 << "a" << 1 << "b" << "x"), DOC("_id" << 2 << "a" << 1 << "b" << "y"),
            DOC("_id" << 3 << "a" << 2 << "b" << "x"), DOC("_id" << 4 << "a" << 3 << "b" << "z")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one collection and several use the same key pattern, so an index built
        // for an earlier row is used again.
        const IndexDescriptor* index = collection()->getIndexCatalog()->findIndexByKeyPattern(c.keyPattern);
        if (!index)
            index = addIndex(c.keyPattern);
        std::unique_ptr<DistinctScan> scan = makeScan(index, c.direction, c.fieldNo, c.bounds);
        // A scan that has not worked yet does not know its end, so this holds even for the row
        // whose bounds contain no entry.
        EXPECT_FALSE(scan->isEOF());
        EXPECT_EQ(drainValues(scan.get()), c.expected);

        std::unique_ptr<PlanStageStats> stats = scan->getStats();
        EXPECT_EQ(stats->stageType, STAGE_DISTINCT);
        EXPECT_TRUE(stats->common.isEOF);
        EXPECT_EQ(stats->common.advanced, c.expected.size());
        EXPECT_TRUE(stats->children.empty());
        ASSERT_NE(stats->specific, nullptr);
        // Each result comes from a key that was examined, so the number of results is a lower
        // bound. The exact count depends on the keys met between intervals.
        EXPECT_GE(static_cast<const DistinctScanStats&>(*stats->specific).keysExamined, c.expected.size());
    }
}

// The second field has no interval, so no key can be in bounds although the index holds an entry.
// The scan must find that out without examining a key.
TEST_F(DistinctScanTest, BoundsWithAnEmptyFieldEndAtTheFirstWorkUnexamined) {
    insert(DOC("_id" << 1 << "a" << 1 << "b" << 1));
    std::unique_ptr<DistinctScan> scan =
        makeScan(addIndex(DOC("a" << 1 << "b" << 1)), 1, 0, boundsOf({allValues(1)}, {}));
    WorkingSetID id;
    EXPECT_EQ(scan->work(&id), PlanStage::IS_EOF);
    EXPECT_TRUE(scan->isEOF());
    EXPECT_EQ(keysExamined(scan.get()), 0u);
}

// Pins the exact count, which shows that the rest of a run is jumped over and not read and judged
// entry by entry.
TEST_F(DistinctScanTest, CountsTheKeysTheBoundsCheckerJudged) {
    insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 1), DOC("_id" << 3 << "a" << 2),
            DOC("_id" << 4 << "a" << 3)});
    std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)));
    EXPECT_EQ(drainValues(scan.get()), (std::vector<std::string>{"1", "2", "3"}));
    // The first entry of each run; the second 1 is jumped over.
    EXPECT_EQ(keysExamined(scan.get()), 3u);
    std::unique_ptr<PlanStageStats> stats = scan->getStats();
    // A clone must carry the specific statistics along, not just the common ones.
    EXPECT_EQ(static_cast<const DistinctScanStats&>(*stats->clone()->specific).keysExamined, 3u);
}

// An array gives one entry per element, all at the same record. The arrays [1, 2] and [2, 3] make
// the entries 1, 2, 2, 3, and the answer 1, 2, 3 needs the first record twice: a scan that skipped
// records it had already returned would lose a value.
TEST_F(DistinctScanTest, ReturnsEveryValueOfAMultikeyIndex) {
    struct Case {
        std::vector<std::string> docs;
        BSONObj keyPattern;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"{_id: 1, a: [1, 2]}"}, DOC("a" << 1), {"1", "2"}},
        {{"{_id: 1, a: [1, 2]}", "{_id: 2, a: [2, 3]}"}, DOC("a" << 1), {"1", "2", "3"}},
        {{"{_id: 1, a: [1, 2], b: 5}"}, DOC("a" << 1 << "b" << 1), {"15", "25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docs.back());
        for (const std::string& doc : c.docs)
            insert(fromjson(doc));
        const IndexDescriptor* index = addIndex(c.keyPattern);
        IndexBounds bounds;
        IndexBoundsBuilder::allValuesBounds(c.keyPattern, &bounds);
        std::unique_ptr<DistinctScan> scan = makeScan(index, 1, 0, bounds);
        EXPECT_EQ(drainValues(scan.get()), c.expected);
        // The scan's cursor reads the index that the drop takes away, so the scan goes first. The
        // drop then lets the next case start from an empty collection.
        scan.reset();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

TEST_F(DistinctScanTest, AYieldWithoutChangesLeavesTheScanWhereItWas) {
    insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2), DOC("_id" << 3 << "a" << 3)});
    std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)));
    EXPECT_EQ(next(scan.get()), "1");
    // After the first result the cursor has already moved on and stands at the entry for 2. Coming
    // back to that same entry must neither count it again nor skip it.
    const uint64_t examined = keysExamined(scan.get());
    scan->prepareToYield();
    scan->recoverFromYield();
    EXPECT_EQ(keysExamined(scan.get()), examined);
    EXPECT_EQ(drainValues(scan.get()), (std::vector<std::string>{"2", "3"}));
    std::unique_ptr<PlanStageStats> stats = scan->getStats();
    EXPECT_EQ(stats->common.yields, 1u);
    EXPECT_EQ(stats->common.unyields, 1u);
}

// After the first result the cursor stands at the first of the two entries for 2. Deleting that
// entry alone leaves the other 2 to go on from; deleting both leads to 3, which is returned or
// ends the scan according to the bounds.
TEST_F(DistinctScanTest, AYieldWithDeletionsGoesOnFromTheNextEntryInBounds) {
    struct Case {
        std::string name;
        Interval bounds;
        // Indexes into the documents a = 1, 2, 2, 3, deleted during a yield
        // taken after the first result.
        std::vector<size_t> deleted;
        std::vector<std::string> expected;
        // The keys the recovery examines: the entry the cursor comes to
        // instead of the one it stood on (the same key of another record,
        // or the next key), unless it lies past the bounds.
        uint64_t examinedByTheYield;
    };
    const std::vector<Case> cases = {
        {"the run's first entry", allValues(1), {1}, {"1", "2", "3"}, 1},
        {"the whole run", allValues(1), {1, 2}, {"1", "3"}, 1},
        {"the whole run, the next value out of bounds", range(1, 2), {1, 2}, {"1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2),
                                                   DOC("_id" << 3 << "a" << 2), DOC("_id" << 4 << "a" << 3)});
        std::unique_ptr<DistinctScan> scan = makeScanOfA(addIndex(DOC("a" << 1)), c.bounds);
        std::vector<std::string> values = {next(scan.get())};
        const uint64_t examined = keysExamined(scan.get());
        scan->prepareToYield();
        for (size_t i : c.deleted) {
            // The scan hears of the deletion while the document still exists, and it is told in
            // the yielded state, between prepareToYield and recoverFromYield.
            scan->invalidate(locs[i], INVALIDATION_DELETION);
            collection()->deleteDocument(locs[i]);
        }
        scan->recoverFromYield();
        // Read before the scan is worked again, so the difference is due to the recovery alone.
        // With bounds 1 to 2 and both entries for 2 gone, the cursor comes to 3, past the bounds,
        // and the difference is 0.
        EXPECT_EQ(keysExamined(scan.get()), examined + c.examinedByTheYield);
        for (const std::string& value : drainValues(scan.get()))
            values.push_back(value);
        EXPECT_EQ(values, c.expected);
        // The calls made above account for the whole count, one for each deleted document.
        EXPECT_EQ(scan->getStats()->common.invalidates, c.deleted.size());
        scan.reset();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

// The plain road of a distinct scan: every entry the index holds, built
// here from the documents, sorted, kept when each field lies in one of its
// intervals, and the first entry of each run of equal leading values, in
// scan order, each leading value once.
struct ModelEntry {
    // An object with its own bytes, as entries are kept while the scan goes on working.
    BSONObj key;
    DiskLoc loc;
    // Whether the document lacks the wanted field, which its key shows as
    // null.
    bool lacksField = false;
};

// Whether value lies in one of the field's intervals, whichever way these are oriented. A reversed
// interval is turned round first, with its inclusive flags: for start 5 inclusive and end 2
// exclusive, low is 2 exclusive and high is 5 inclusive, so 5 is in and 2 is not.
bool inIntervals(const BSONElement& value, const OrderedIntervalList& field) {
    for (const Interval& interval : field.intervals) {
        const bool reversed = compareIntervalValues(interval.start, interval.end) > 0;
        const BSONElement& low = reversed ? interval.end : interval.start;
        const BSONElement& high = reversed ? interval.start : interval.end;
        const bool lowInclusive = reversed ? interval.endInclusive : interval.startInclusive;
        const bool highInclusive = reversed ? interval.startInclusive : interval.endInclusive;
        const int fromLow = compareIntervalValues(value, low);
        const int toHigh = compareIntervalValues(value, high);
        if ((fromLow > 0 || (fromLow == 0 && lowInclusive)) && (toHigh < 0 || (toHigh == 0 && highInclusive)))
            return true;
    }
    return false;
}

// Builds the expected answer in three steps: one entry per document and element, a sort into scan
// order, and a pass that keeps the first usable entry of each leading value. It uses nothing of
// the index or its cursor, so a mistake there cannot hide in both answers.
std::vector<ModelEntry> plainDistinctScan(const std::vector<std::pair<BSONObj, DiskLoc>>& docs,
                                          const BSONObj& keyPattern, int direction, int fieldNo,
                                          const IndexBounds& bounds) {
    std::vector<ModelEntry> entries;
    for (const auto& [doc, loc] : docs) {
        // Only a holds arrays: one entry per distinct element.
        std::vector<BSONElement> firstValues;
        // A document without a gives an element for which eoo() is true. It is still put into
        // firstValues, so the document gets an entry, with null as its key value.
        const BSONElement a = doc.getField("a");
        if (a.type() == Array) {
            const BSONObj elements = a.Obj();
            BSONObjIterator it(elements);
            while (it.hasMore()) {
                const BSONElement element = it.next();
                // Equal elements of one array share one entry: [2, 2, 3] gives entries for 2 and
                // 3.
                const bool seen = std::any_of(firstValues.begin(), firstValues.end(), [&](const BSONElement& e) {
                    return e.woCompare(element, false) == 0;
                });
                if (!seen)
                    firstValues.push_back(element);
            }
        } else {
            firstValues.push_back(a);
        }
        for (const BSONElement& first : firstValues) {
            BSONObjBuilder key;
            bool lacksField = false;
            BSONObjIterator fields(keyPattern);
            for (int i = 0; fields.hasMore(); ++i) {
                // Values are taken in key pattern order and stored without names. Just the wanted
                // field decides lacksField, so a document that lacks b still starts a run when a
                // is wanted.
                const StringData name = fields.next().fieldNameSlice();
                const BSONElement value = name == StringData("a") ? first : doc.getField(name);
                if (value.eoo())
                    key.appendNull("");
                else
                    key.appendAs(value, "");
                if (i == fieldNo)
                    lacksField = value.eoo();
            }
            entries.push_back({key.obj(), loc, lacksField});
        }
    }
    // Entries with equal keys are ordered by record location, which decides the entry that stands
    // first in a run and so the location expected.
    std::sort(entries.begin(), entries.end(), [&](const ModelEntry& x, const ModelEntry& y) {
        const int c = x.key.woCompare(y.key, keyPattern, false);
        return c != 0 ? c < 0 : x.loc < y.loc;
    });
    // The reversal turns the order of locations round too, so backwards a run of equal keys starts
    // at its highest location.
    if (direction < 0)
        std::reverse(entries.begin(), entries.end());

    // The values that define a run: all fields up to the wanted one. With fieldNo 1 the keys 1x
    // and 2x are different runs, although their second values agree.
    const auto leading = [fieldNo](const BSONObj& key) {
        BSONObjBuilder prefix;
        BSONObjIterator it(key);
        for (int i = 0; i <= fieldNo; ++i)
            prefix.appendAs(it.next(), "");
        return prefix.obj();
    };
    std::vector<ModelEntry> answer;
    std::vector<BSONObj> returned;
    for (const ModelEntry& entry : entries) {
        BSONObjIterator values(entry.key);
        bool inBounds = true;
        for (const OrderedIntervalList& field : bounds.fields)
            inBounds = inIntervals(values.next(), field) && inBounds;
        // Skipped entries leave no trace in returned, so a run is represented by its first entry
        // that lies within the bounds.
        if (!inBounds)
            continue;
        // A null run is returned from its first document that holds null.
        if (entry.lacksField)
            continue;
        // The prefix is remembered after the test for a lacking document. If {_id: 0} and {_id: 1,
        // a: null} both have the key null, the first is passed over and the second is still
        // returned.
        const BSONObj prefix = leading(entry.key);
        // The search covers all prefixes returned so far, so the model does not rest on equal
        // prefixes being neighbours.
        const bool seen = std::any_of(returned.begin(), returned.end(),
                                      [&](const BSONObj& r) { return r.woCompare(prefix, BSONObj(), false) == 0; });
        if (seen)
            continue;
        returned.push_back(prefix);
        answer.push_back(entry);
    }
    return answer;
}

// Generated documents of mixed value types (numbers, strings, booleans,
// null, missing fields, arrays in multikey rounds), some deleted before the
// scan, over one- and two-field indexes of either field order, both
// directions, either field wanted and generated bounds, with yields between
// works in some rounds: the scan answers the plain road's entries, key,
// location and key pattern alike; a document that lacks the wanted field
// starts no run. Where the bounds hold every value of every field, the scan
// also answers and examines as under the same bounds split in two.
TEST_F(DistinctScanTest, GeneratedIndexesAnswerAsThePlainRoad) {
    // The fixed seed makes a failing round repeatable with the same standard library, though the
    // distribution may map the numbers differently in another. An added or removed draw changes
    // everything drawn after it.
    std::mt19937 random(20261218);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto anyValue = [&](BSONObjBuilder& doc, const char* name) {
        // Case 0 leaves the field out and case 1 stores a null, the two ways to a null key. Plain
        // numbers from 0 to 9 take four of the ten draws, so that values repeat and form runs.
        switch (pick(0, 9)) {
            case 0:
                break;
            case 1:
                doc.appendNull(name);
                break;
            case 2:
                doc.append(name, "s" + std::to_string(pick(0, 3)));
                break;
            case 3:
                doc.append(name, pick(0, 1) == 1);
                break;
            case 4:
                doc.append(name, pick(0, 9) + 0.5);
                break;
            case 5:
                // The factor takes nonzero values beyond the range of int. A draw of 0 gives a
                // 64-bit zero, which compares equal to the int 0 and joins its run.
                doc.append(name, static_cast<long long>(pick(0, 9)) * 1000000000000LL);
                break;
            default:
                doc.append(name, pick(0, 9));
        }
    };
    // Intervals of one field, in the order and orientation the scan meets
    // them.
    const auto fieldBounds = [&](const char* name, int orientation) {
        OrderedIntervalList field(name);
        switch (pick(0, 3)) {
            case 0: {
                // Ranges rise and never touch: from low 1 and a width of 2 comes 1 to 3, and the
                // next one starts at 4 or later. A width of 0 with an exclusive end makes a range
                // that holds nothing, which the scan must cope with.
                int low = pick(-1, 4);
                for (int i = pick(1, 2); i > 0; --i) {
                    const int high = low + pick(0, 3);
                    field.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(
                        DOC("" << low << "" << high), pick(0, 1) == 1, pick(0, 1) == 1));
                    low = high + 1 + pick(0, 2);
                }
                break;
            }
            case 1:
                field.intervals.push_back(point("s" + std::to_string(pick(0, 3))));
                break;
            default:
                field.intervals.push_back(IndexBoundsBuilder::allValues());
        }
        // Both the intervals and their order are turned round: 1 to 3, 5 to 6 becomes 6 to 5, 3 to
        // 1. Turning just one of the two would not match the order in which the scan meets the
        // values.
        if (orientation < 0) {
            for (Interval& interval : field.intervals)
                interval.reverse();
            std::reverse(field.intervals.begin(), field.intervals.end());
        }
        return field;
    };
    const std::vector<BSONObj> keyPatterns = {DOC("a" << 1), DOC("a" << -1), DOC("a" << 1 << "b" << 1),
                                              DOC("a" << 1 << "b" << -1), DOC("a" << -1 << "b" << 1)};
    // The five patterns take turns, so each gets 48 of the 240 rounds.
    for (int round = 0; round < 240; ++round) {
        const BSONObj& keyPattern = keyPatterns[round % keyPatterns.size()];
        const bool multikey = pick(0, 3) == 0;
        std::vector<std::pair<BSONObj, DiskLoc>> docs;
        // Zero documents is a possible draw, so an empty index is covered as well.
        for (int i = pick(0, 40); i > 0; --i) {
            BSONObjBuilder doc;
            doc.append("_id", static_cast<int>(docs.size()));
            if (multikey && pick(0, 2) == 0) {
                BSONArrayBuilder elements(doc.subarrayStart("a"));
                for (int n = pick(1, 3); n > 0; --n)
                    elements.append(pick(0, 6));
                // The array is closed before b is appended, because both builders write into the
                // same document.
                elements.done();
            } else {
                anyValue(doc, "a");
            }
            anyValue(doc, "b");
            const BSONObj made = doc.obj();
            docs.emplace_back(made, insert(made));
        }
        const IndexDescriptor* index = addIndex(keyPattern);
        // Some documents leave the collection, and their keys the index,
        // before the scan starts.
        for (std::size_t i = 0; i < docs.size();) {
            // About one document in five goes. Erasing moves the next document into slot i, so i
            // advances just when nothing was erased. The model reads docs, which must match what
            // the collection still holds.
            if (pick(0, 4) == 0) {
                collection()->deleteDocument(docs[i].second);
                docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        const bool yields = pick(0, 1) == 1;
        const int direction = pick(0, 1) == 1 ? 1 : -1;
        const int fieldNo = keyPattern.nFields() > 1 ? pick(0, 1) : 0;
        IndexBounds bounds;
        BSONObjIterator fields(keyPattern);
        while (fields.hasMore()) {
            const BSONElement field = fields.next();
            // The product gives the way the scan meets the field: for {a: 1, b: -1} read backwards
            // it is -1 for a and +1 for b.
            bounds.fields.push_back(fieldBounds(field.fieldName(), direction * field.numberInt()));
        }
        SCOPED_TRACE("round " + std::to_string(round) + " index " + keyPattern.toString() + " direction " +
                     std::to_string(direction) + " field " + std::to_string(fieldNo) + " bounds " +
                     bounds.toString() + (yields ? " yielding" : ""));

        const std::vector<ModelEntry> expected = plainDistinctScan(docs, keyPattern, direction, fieldNo, bounds);
        const auto runScan = [&](const IndexBounds& scanBounds, uint64_t* examined) {
            std::unique_ptr<DistinctScan> scan = makeScan(index, direction, fieldNo, scanBounds);
            std::vector<ModelEntry> entries;
            // The loop takes at most one result more than expected, which is enough to show a
            // surplus. A scan stopped by either limit has not reached its end and fails the isEOF
            // check below.
            for (int works = 0; works < 1000 && entries.size() <= expected.size(); ++works) {
                // This may also yield before the first work, when the scan has no position to save
                // yet.
                if (yields && pick(0, 2) == 0) {
                    scan->prepareToYield();
                    scan->recoverFromYield();
                }
                WorkingSetID id = WorkingSet::INVALID_ID;
                const PlanStage::StageState state = scan->work(&id);
                if (state == PlanStage::IS_EOF)
                    break;
                if (state != PlanStage::ADVANCED)
                    continue;
                WorkingSetMember* member = _ws.get(id);
                EXPECT_TRUE(member->keyData.at(0).indexKeyPattern.binaryEqual(keyPattern));
                // The key is copied since the next work may overwrite the block it views.
                // lacksField keeps its default and is not compared.
                entries.push_back({member->keyData.at(0).keyData.getOwned(), member->loc});
                _ws.free(id);
            }
            EXPECT_TRUE(scan->isEOF());
            *examined = keysExamined(scan.get());
            return entries;
        };
        uint64_t examined = 0;
        const std::vector<ModelEntry> answered = runScan(bounds, &examined);

        // Results handed out as values, yielding at every third work, are
        // the first values of the keys handed out in members, with the
        // same sizes, after as many keys examined.
        if (fieldNo == 0) {
            std::unique_ptr<DistinctScan> scan = makeScan(index, direction, fieldNo, bounds);
            EXPECT_TRUE(scan->handsOutValueOf(keyPattern.firstElement().fieldNameSlice()));
            EXPECT_FALSE(scan->handsOutValueOf("b"));
            std::size_t matched = 0;
            for (int works = 0; works < 1000; ++works) {
                if (works % 3 == 2) {
                    scan->prepareToYield();
                    scan->recoverFromYield();
                }
                // Declared anew for each work, as the element is a view that the next work or
                // yield ends.
                BSONElement value;
                const PlanStage::StageState state = scan->workToValue(&value);
                if (state == PlanStage::IS_EOF)
                    break;
                if (state != PlanStage::ADVANCED)
                    continue;
                // Stops the test before a surplus value would read past the end of answered.
                ASSERT_LT(matched, answered.size());
                const BSONElement plain = answered[matched++].key.firstElement();
                EXPECT_EQ(value.size(), plain.size());
                EXPECT_EQ(value.fieldNameBytes(), plain.fieldNameBytes());
                // Bytes are compared, which is stricter than comparing values: an int 1 and a
                // 64-bit 1 compare equal but differ here.
                EXPECT_EQ(0, std::memcmp(value.rawdata(), plain.rawdata(), static_cast<std::size_t>(plain.size())))
                    << value.toString() << " handed out for " << plain.toString();
            }
            // Catches a scan that ends early, which the checks inside the loop would not notice.
            EXPECT_EQ(matched, answered.size());
            EXPECT_TRUE(scan->isEOF());
            EXPECT_EQ(keysExamined(scan.get()), examined);
        }

        // Bounds of every value on every field need no bounds check; the
        // same bounds with the first field's interval split in two take the
        // checker's road, which must examine and answer alike.
        const bool everyValue =
            std::all_of(bounds.fields.begin(), bounds.fields.end(), [](const OrderedIntervalList& field) {
                // fieldBounds puts at least one interval into each list, so the first exists. Of
                // the intervals it draws, just those of all values start at MinKey or MaxKey.
                const BSONType start = field.intervals[0].start.type();
                return field.intervals.size() == 1 && (start == MinKey || start == MaxKey);
            });
        if (everyValue) {
            IndexBounds split = bounds;
            IntervalVector& first = split.fields[0].intervals;
            // Read before the assignment below, which replaces the interval that first refers to.
            const bool reversed = first[0].start.type() == MaxKey;
            // The halves are MinKey up to but not including 5, and 5 up to MaxKey. Each value lies
            // in exactly one of them, so the split changes the form of the bounds and not what
            // they hold.
            first = {IndexBoundsBuilder::makeRangeInterval(BSONObjBuilder().appendMinKey("").append("", 5).obj(), true,
                                                           false),
                     IndexBoundsBuilder::makeRangeInterval(BSONObjBuilder().append("", 5).appendMaxKey("").obj(), true,
                                                           true)};
            // For a field met from high to low the halves become MaxKey to 5 and then 5,
            // exclusive, to MinKey.
            if (reversed) {
                for (Interval& interval : first)
                    interval.reverse();
                std::reverse(first.begin(), first.end());
            }
            uint64_t checkedExamined = 0;
            const std::vector<ModelEntry> checked = runScan(split, &checkedExamined);
            // In yielding rounds the two runs draw their yields separately, so equal counts also
            // show that a yield without changes adds no examined key.
            EXPECT_EQ(checkedExamined, examined);
            bool sameAsChecked = checked.size() == answered.size();
            for (std::size_t i = 0; sameAsChecked && i < checked.size(); ++i)
                sameAsChecked = checked[i].key.binaryEqual(answered[i].key) && checked[i].loc == answered[i].loc;
            EXPECT_TRUE(sameAsChecked) << "split bounds " << split.toString();
        }
        const auto show = [](const std::vector<ModelEntry>& entries) {
            std::string text;
            for (const ModelEntry& entry : entries)
                text += entry.key.toString() + "@" + entry.loc.toString() + " ";
            return text;
        };
        bool same = answered.size() == expected.size();
        for (std::size_t i = 0; same && i < answered.size(); ++i) {
            // Keys are compared by value, as the model builds its own from the documents. The
            // location shows that the run was returned from the right entry, not just with the
            // right values.
            same = answered[i].key.woCompare(expected[i].key, BSONObj(), false) == 0 &&
                answered[i].loc == expected[i].loc;
        }
        EXPECT_TRUE(same) << "answered " << show(answered) << "\nexpected " << show(expected);
        // Each round starts from an empty collection with no index. The scans of this round have
        // ended with their scopes by now.
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

}  // namespace
}  // namespace telvo
