// CollectionScan: the leaf stage that reads every record of one collection
// in storage order, forwards or backwards, optionally from a given record,
// optionally without end on a capped collection (tailable), optionally
// bounded by the number of documents examined. Each document that passes
// the filter comes out as a LOC_AND_UNOWNED_OBJ member: the record's
// location and its document borrowed from the data file, valid until the
// next yield or an invalidation of the record. The stage never answers
// NEED_FETCH.
//
// The collection is looked up in the calling thread's current database on
// the first work (which reads no record and answers NEED_TIME); a missing
// collection, or one dropped or losing its capped position during a yield,
// makes the stage DEAD for good. Owns its collection iterator; the working
// set and the filter are the caller's. One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class Collection;
class CollectionIterator;
class FlatIterator;
class MatchExpression;

struct CollectionScanParams {
    enum Direction {
        FORWARD = 1,
        BACKWARD = -1,
    };

    // The collection's full namespace.
    std::string ns;
    // The record to start at; null: the first record in the scan direction.
    DiskLoc start;
    int direction = FORWARD;
    // Keep asking for records appended after the end (capped collections).
    bool tailable = false;
    // Stop after this many documents examined; 0: no bound.
    uint64_t maxScan = 0;
};

struct CollectionScanStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<CollectionScanStats>(*this);
    }

    // Documents read from the collection, whether or not they passed the
    // filter; explain's "docsTested".
    uint64_t docsTested = 0;
};

class CollectionScan : public PlanStage {
public:
    // filter may be null. Reads nothing.
    CollectionScan(const CollectionScanParams& params, WorkingSet* workingSet,
                   const MatchExpression* filter);
    ~CollectionScan() override;

    StageState work(WorkingSetID* out) override;
    // Once the iterator is open, without a bound on documents examined:
    // each document that passes the filter is counted, none put in a
    // member. Otherwise work's own answers.
    StageState workCounting(int maxWorks, int* worked, long long* counted, WorkingSetID* out) override;
    // Once the iterator is open, without a bound on documents examined:
    // each document that passes the filter is offered, and put in a member
    // only when the caller takes it. Otherwise work's own answers.
    StageState workOffering(int maxWorks, int* worked, ResultOffer& offer, WorkingSetID* out) override;
    // True once maxScan documents were examined or the stage is dead;
    // otherwise false before the first work, then the iterator's end.
    bool isEOF() override;
    void prepareToYield() override;
    // A collection dropped during the yield, or a capped scan whose
    // position was deleted, logs a warning and leaves the stage DEAD.
    void recoverFromYield() override;
    // DELETION moves the iterator off the record; MUTATION changes nothing.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // The collection of the scan's namespace in the current database, or
    // null.
    Collection* currentCollection() const;
    // work's step over the next record of an open scan, iter being _iter
    // and filter _filter, or null when that matches everything: IS_EOF at
    // the end; otherwise the document read (*loc its location), counted as
    // tested, and ADVANCED when it passes the filter, with the document in
    // *document unless that is null, else NEED_TIME, counted.
    template <class Iterator>
    StageState scanNext(Iterator* iter, const MatchExpression* filter, DiskLoc* loc, BSONObj* document);
    // workCounting's batch over iter, _iter.
    template <class Iterator>
    StageState countScanned(Iterator* iter, int maxWorks, int* worked, long long* counted);
    // workOffering's batch over iter, _iter.
    template <class Iterator>
    StageState offerScanned(Iterator* iter, int maxWorks, int* worked, ResultOffer& offer, WorkingSetID* out);
    // The LOC_AND_UNOWNED_OBJ member of a result work hands out, counted.
    WorkingSetID makeResult(const DiskLoc& loc, BSONObj&& document);

    WorkingSet* _workingSet;
    const MatchExpression* _filter;
    std::unique_ptr<CollectionIterator> _iter;
    // _iter when it walks a plain collection, else null.
    FlatIterator* _flatIter = nullptr;
    // The collection the iterator walks; a yield that ends with another (or
    // none) under the namespace means the collection was dropped.
    const Collection* _collection = nullptr;
    CollectionScanParams _params;
    bool _dropped = false;
    CommonStats _commonStats;
    CollectionScanStats _specificStats;
};

}  // namespace telvo
