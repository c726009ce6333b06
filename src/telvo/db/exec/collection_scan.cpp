#include "telvo/db/exec/collection_scan.h"

#include <utility>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/filter.h"
#include "telvo/db/operation/client.h"
#include "telvo/logger/log.h"

namespace telvo {

CollectionScan::CollectionScan(const CollectionScanParams& params, WorkingSet* workingSet,
                               const MatchExpression* filter)
    : _workingSet(workingSet), _filter(filter), _params(params) {}

CollectionScan::~CollectionScan() = default;

Collection* CollectionScan::currentCollection() const {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    return db ? db->getCollection(_params.ns) : nullptr;
}

template <class Iterator>
inline PlanStage::StageState CollectionScan::scanNext(Iterator* iter, const MatchExpression* filter, DiskLoc* loc,
                                                       BSONObj* document) {
    const char* data = nullptr;
    *loc = iter->getNextWithData(&data);
    if (loc->isNull())
        return IS_EOF;

    // The document is tested before a member holds it: the member a rejected
    // document would have had is the one the next document gets anyway. The
    // iterator's step has checked the record and read its data, into a view
    // that holds no buffer.
    const auto tested = [&](BSONObj&& read) {
        ++_specificStats.docsTested;
        if (filter && !filter->matchesBSON(read, nullptr)) {
            ++_commonStats.needTime;
            return NEED_TIME;
        }
        if (document)
            *document = std::move(read);
        return ADVANCED;
    };
    if (data) [[likely]]
        return tested(BSONObj(data));
    return tested(_collection->docFor(*loc));
}

PlanStage::StageState CollectionScan::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (_dropped)
        return DEAD;

    if (!_iter) {
        const Collection* collection = currentCollection();
        if (!collection) {
            _dropped = true;
            return DEAD;
        }
        _collection = collection;
        _iter.reset(collection->getIterator(_params.start, _params.tailable, _params.direction));
        _flatIter = dynamic_cast<FlatIterator*>(_iter.get());
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    // Past maxScan only a tailable scan reads on. An iterator at its end
    // answers null (a tailable one until a record is appended), so the step
    // itself tells the end and isEOF is not asked first.
    if (_params.maxScan != 0 && _specificStats.docsTested >= _params.maxScan && !_params.tailable)
        return IS_EOF;
    DiskLoc next;
    BSONObj document;
    const StageState state = scanNext(_iter.get(), matchesEverything(_filter) ? nullptr : _filter, &next, &document);
    if (state != ADVANCED)
        return state;
    *out = makeResult(next, std::move(document));
    return ADVANCED;
}

inline WorkingSetID CollectionScan::makeResult(const DiskLoc& loc, BSONObj&& document) {
    const WorkingSetID id = _workingSet->allocate();
    WorkingSetMember* member = _workingSet->get(id);
    member->loc = loc;
    member->obj = std::move(document);
    member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    ++_commonStats.advanced;
    return id;
}

template <class Iterator>
inline PlanStage::StageState CollectionScan::countScanned(Iterator* iter, int maxWorks, int* worked,
                                                           long long* counted) {
    const MatchExpression* const filter = matchesEverything(_filter) ? nullptr : _filter;
    return countSteps(maxWorks, worked, counted, &_commonStats, [this, iter, filter] {
        DiskLoc loc;
        const StageState state = scanNext(iter, filter, &loc, nullptr);
        if (state == ADVANCED)
            ++_commonStats.advanced;
        return state;
    });
}

PlanStage::StageState CollectionScan::workCounting(int maxWorks, int* worked, long long* counted,
                                                    WorkingSetID* out) {
    // work's road for an open scan that is not dead and has no maxScan to
    // check: its step, and a member's making and freeing left out.
    if (!_iter || _dropped || _params.maxScan != 0)
        return PlanStage::workCounting(maxWorks, worked, counted, out);
    if (_flatIter)
        return countScanned(_flatIter, maxWorks, worked, counted);
    return countScanned(_iter.get(), maxWorks, worked, counted);
}

template <class Iterator>
inline PlanStage::StageState CollectionScan::offerScanned(Iterator* iter, int maxWorks, int* worked,
                                                          ResultOffer& offer, WorkingSetID* out) {
    const MatchExpression* const filter = matchesEverything(_filter) ? nullptr : _filter;
    for (int works = 1;; ++works) {
        ++_commonStats.works;
        DiskLoc loc;
        BSONObj document;
        const StageState state = scanNext(iter, filter, &loc, &document);
        if (state == ADVANCED) {
            if (offer.takesMember(loc, document)) {
                *out = makeResult(loc, std::move(document));
                *worked = works;
                return ADVANCED;
            }
            ++_commonStats.advanced;
        } else if (state == IS_EOF) {
            *worked = works;
            return IS_EOF;
        }
        if (works == maxWorks) {
            *worked = works;
            return NEED_TIME;
        }
    }
}

PlanStage::StageState CollectionScan::workOffering(int maxWorks, int* worked, ResultOffer& offer,
                                                    WorkingSetID* out) {
    // work's road for an open scan that is not dead and has no maxScan to
    // check, as workCounting's.
    if (!_iter || _dropped || _params.maxScan != 0)
        return PlanStage::workOffering(maxWorks, worked, offer, out);
    if (_flatIter)
        return offerScanned(_flatIter, maxWorks, worked, offer, out);
    return offerScanned(_iter.get(), maxWorks, worked, offer, out);
}

bool CollectionScan::isEOF() {
    if (_params.maxScan != 0 && _specificStats.docsTested >= _params.maxScan)
        return true;
    if (_dropped)
        return true;
    if (!_iter)
        return false;
    return _iter->isEOF();
}

void CollectionScan::prepareToYield() {
    ++_commonStats.yields;
    if (_iter)
        _iter->prepareToYield();
}

void CollectionScan::recoverFromYield() {
    ++_commonStats.unyields;
    if (!_iter || _dropped)
        return;
    // A dropped collection's iterator points at a deleted collection object,
    // so the namespace is looked up again before the iterator is asked.
    if (currentCollection() != _collection || !_iter->recoverFromYield()) {
        warning() << "collection dropped during yield of collscan or state deleted";
        _dropped = true;
        _iter.reset();
        _flatIter = nullptr;
        _collection = nullptr;
    }
}

void CollectionScan::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (type == INVALIDATION_DELETION && _iter && !_dropped)
        _iter->invalidate(dl);
}

std::unique_ptr<PlanStageStats> CollectionScan::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_COLLSCAN);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
