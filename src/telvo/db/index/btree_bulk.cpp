/*
 * Builds a B-tree index from sorted pairs instead of one insert at a time. The path is
 * initiateBulk on the real access method, insert on the builder for each document, then commitBulk
 * on the real method again, which removes the empty root and runs buildBottomUp. The builder
 * carries the sorter, the key count and the multikey flag from the insert phase to the commit.
 * Calling commitBulk on the builder itself only checks identity and writes no tree.
 */
#include "telvo/db/index/btree_bulk.h"

#include <atomic>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/index/paced_counter.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/db/sorter/bson_obj_external_sorter.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/db/structure/btree/btree_builder.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/progress_meter.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

constexpr unsigned kInterruptCheckEvery = 128;
constexpr std::size_t kMaxDupsToDrop = 1000000;
constexpr int kSlowBottomLayerSeconds = 10;
constexpr int kBottomUpProgressSeconds = 10;
constexpr int kMiddleProgressSeconds = 3;

bool isBulkInterruption(int code) {
    return code == 50 || code == 11600 || code == 11601;
}

// Built from operator< alone, so two locations are equal when neither is less than the other.
int compareRecords(const DiskLoc& left, const DiskLoc& right) {
    return left < right ? -1 : (right < left ? 1 : 0);
}

Status bulkRefuses() {
    return Status(ErrorCode::InternalError, "cannot use bulk for this yet");
}

// One counter per bucket version; shared by all builds of the process.
template <class V>
std::atomic<unsigned>& bottomUpPairs() {
    // A static inside a template exists once per V, so each bucket version counts separately. It
    // is atomic because builds on different threads may advance it together.
    static std::atomic<unsigned> counter{0};
    return counter;
}

}  // namespace

int BtreeExternalSortComparisonV0::compare(const ExternalSortDatum& left, const ExternalSortDatum& right) const {
    // The record decides only when the keys tie: (5, r2) against (5, r1) gives 1 when r1 is the
    // lower record.
    const int x = oldCompareObjects(left.first, right.first, _ordering);
    return x != 0 ? x : compareRecords(left.second, right.second);
}

int BtreeExternalSortComparisonV1::compare(const ExternalSortDatum& left, const ExternalSortDatum& right) const {
    const int x = left.first.woCompare(right.first, _ordering, false);
    return x != 0 ? x : compareRecords(left.second, right.second);
}

BtreeBulk::BtreeBulk(BtreeBasedAccessMethod* real) : _real(real) {
    const IndexDescriptor* descriptor = real->descriptor();
    const Ordering ordering = Ordering::fromKeyPattern(descriptor->keyPattern());
    if (descriptor->version() == 0) {
        _comparison = std::make_shared<BtreeExternalSortComparisonV0>(ordering);
    } else {
        // Any version but 0 and 1 stops here, before a sorter exists, so no builder with an
        // unsuited comparison can reach the commit.
        verify(descriptor->version() == 1);
        _comparison = std::make_shared<BtreeExternalSortComparisonV1>(ordering);
    }
    _sorter = std::make_shared<BSONObjExternalSorter>(_comparison.get(), kSortMemoryLimitBytes);
}

BtreeBulk::~BtreeBulk() = default;

Status BtreeBulk::insert(const BSONObj& obj, const DiskLoc& loc, const InsertDeleteOptions&, long long* numInserted) {
    KeySet keys;
    _real->getKeys(obj, &keys);
    // One document with two distinct keys is enough, and later single-key documents do not clear
    // the flag.
    _isMultikey = _isMultikey || keys.size() > 1;
    for (const BSONObj& key : keys) {
        _sorter->add(key, loc, false);
        // The commit uses this count as the total of the progress meter and checks it against the
        // keys that reached the tree.
        ++_keysInserted;
    }
    ++_docsInserted;
    // Adds to the caller's number instead of setting it, so the caller must initialize it: 3 on
    // entry and two keys give 5.
    if (numInserted)
        *numInserted += static_cast<long long>(keys.size());
    return Status::OK();
}

Status BtreeBulk::commitBulk(IndexAccessMethod* bulk, bool, std::set<DiskLoc>*) {
    verify(this == bulk);
    return Status::OK();
}

Status BtreeBulk::remove(const BSONObj&, const DiskLoc&, const InsertDeleteOptions&, long long*) {
    return bulkRefuses();
}
Status BtreeBulk::validateUpdate(const BSONObj&, const BSONObj&, const DiskLoc&, const InsertDeleteOptions&,
                                 UpdateTicket*) {
    return bulkRefuses();
}
Status BtreeBulk::update(const UpdateTicket&, long long*) {
    return bulkRefuses();
}
Status BtreeBulk::newCursor(IndexCursor**) const {
    return bulkRefuses();
}
Status BtreeBulk::initializeAsEmpty() {
    return bulkRefuses();
}
Status BtreeBulk::touch(const BSONObj&) {
    return bulkRefuses();
}
Status BtreeBulk::validate(long long*) {
    return bulkRefuses();
}

IndexAccessMethod* BtreeBasedAccessMethod::initiateBulk() {
    // Null tells the caller that the tree already holds keys and that no bulk build is possible,
    // so the result must be tested before use.
    if (_interface->rootKeyCount(_btreeState, _btreeState->head()) > 0)
        return nullptr;
    return new BtreeBulk(this);
}

template <class V>
void BtreeBasedAccessMethod::buildBottomUp(BtreeBulk* bulk, std::set<DiskLoc>* dupsToDrop, CurOp* op,
                                           bool mayInterrupt) {
    // Started before the sorter is finished, so the time measured below includes that last part of
    // the sort.
    Timer timer;

    // A unique index can still take duplicates, when the catalog is set to ignore its uniqueness.
    const bool dupsAllowed = !_descriptor->unique() ||
                             _btreeState->collection()->getIndexCatalog()->ignoresUniqueness(_descriptor);
    // During a repair duplicates are dropped even if the index did not ask for it. The flag has no
    // effect on failures when duplicates are allowed, because the handler below rethrows first.
    const bool dropDups = _descriptor->dropDups() || inDBRepair;

    BtreeBuilder<V> builder(dupsAllowed, _btreeState);
    // Closes the sorter and gives its pairs in order. The builder depends on that order, since it
    // only ever appends.
    std::unique_ptr<BSONObjExternalSorter::Iterator> it = bulk->_sorter->done();

    ProgressMeter& progress = op->setMessage("Index Bulk Build: (2/3) btree bottom up",
                                             "Index: (2/3) BTree Bottom Up Progress", bulk->_keysInserted,
                                             kBottomUpProgressSeconds);
    ProgressMeterFinisher finishProgress(progress);

    while (it->more()) {
        // Stands outside the try block, so an interruption raised here leaves the build at once
        // and never reaches the duplicate handling.
        if (advancePacedCounter(bottomUpPairs<V>(), kInterruptCheckEvery))
            killCurrentOp.checkForInterrupt(!mayInterrupt);

        const ExternalSortDatum pair = it->next();
        try {
            if (!dupsAllowed && dropDups) {
                // A dropped duplicate is no error of the request.
                LastError::Disabled noLastError(lastError.get());
                failTooLargeKeyOnWritableNode(builder.addSortedKey(pair.first, pair.second));
            } else {
                // On a node that takes no writes, a key that is too large is left out and the loop
                // goes on, which is one way the tree ends up with fewer keys than were sorted.
                failTooLargeKeyOnWritableNode(builder.addSortedKey(pair.first, pair.second));
            }
        } catch (const AssertionException& e) {
            if (dupsAllowed)
                throw;
            if (isBulkInterruption(e.getCode())) {
                killCurrentOp.checkForInterrupt(true);
                // An interruption is never a duplicate: its record must not be
                // dropped, so the build ends even when the check let it pass.
                throw;
            }
            // Only a duplicate key is dropped: a record refused for any
            // other reason (a key too large, say) fails the build.
            if (!dropDups || e.getCode() != ErrorCode::DuplicateKey)
                throw;
            // Without a set the duplicate is skipped and the caller is not told which record it
            // was.
            if (dupsToDrop) {
                // Among equal keys the lowest record comes first and stays, so with (5, r1) and
                // (5, r2) it is r2 that is listed. Only the failing pair is left out here; other
                // keys of r2 may already be in the tree. The set counts a record once, and the
                // build fails when it reaches a million records.
                dupsToDrop->insert(pair.second);
                uassert(10092, "too may dups on index build with dropDups=true",
                        dupsToDrop->size() < kMaxDupsToDrop);
            }
        }
        // Dropped duplicates are counted too, so the meter still arrives at its total.
        progress.hit();
    }
    progress.finished();

    op->setMessage("Index Bulk Build: (3/3) btree-middle", "Index: (3/3) BTree Middle Progress", 0,
                   kMiddleProgressSeconds);

    if (timer.seconds() > kSlowBottomLayerSeconds)
        log() << "\t done building bottom layer, going to commit";
    else
        LOG(1) << "\t done building bottom layer, going to commit";

    builder.commit(mayInterrupt);
    // With dropDups a shortfall is expected and stays silent. Otherwise 1000 sorted pairs and 998
    // keys in the tree give the warning, but the build still succeeds.
    if (builder.keyCount() != bulk->_keysInserted && !dropDups) {
        warning() << "not all entries were added to the index, probably some "
                  << "keys were too large";
    }
}

Status BtreeBasedAccessMethod::commitBulk(IndexAccessMethod* bulkRaw, bool mayInterrupt,
                                          std::set<DiskLoc>* dupsToDrop) {
    const DiskLoc oldHead = _btreeState->head();
    // A null head counts as empty, and the check precedes every change, so a refusal leaves the
    // index as it was.
    if (!oldHead.isNull() && _interface->rootKeyCount(_btreeState, oldHead) > 0)
        return Status(ErrorCode::InternalError, "trying to commit, but has data already");

    // The cast is not checked at run time: the argument must be a builder that came from
    // initiateBulk.
    auto* bulk = static_cast<BtreeBulk*>(bulkRaw);

    if (!oldHead.isNull()) {
        // The head is cleared before the record is deleted, so the index never points at a freed
        // root.
        _btreeState->setHead(DiskLoc());
        // A cursor standing on the empty root must not read its record once
        // it is back on the free lists.
        BtreeIndexCursor::bucketAboutToBeFreed(oldHead);
        _btreeState->recordStore()->deleteRecord(oldHead);
    }

    // Has to come from the insert phase, because the sorted pairs no longer show which keys
    // belonged to one document.
    if (bulk->_isMultikey)
        _btreeState->setMultikey();

    // Must precede the call to done() in buildBottomUp. It applies whatever mayInterrupt says;
    // that argument governs only the checks made while the tree is built.
    bulk->_sorter->setMayInterrupt(false);

    Client* c = currentClient();
    verify(c);
    CurOp* op = c->curop();

    // Failures inside the build leave as exceptions, so the OK below is reached only after the
    // builder has committed.
    const int version = _descriptor->version();
    if (version == 0)
        buildBottomUp<BtreeData_V0>(bulk, dupsToDrop, op, mayInterrupt);
    else if (version == 1)
        buildBottomUp<BtreeData_V1>(bulk, dupsToDrop, op, mayInterrupt);
    else
        return Status(ErrorCode::InternalError, "bad btree version");
    return Status::OK();
}

}  // namespace telvo
