/*
 * Adapts the general sorter to index builds by wrapping the index's comparison together with an
 * interrupt flag. The flag is shared by pointer, so setting it here reaches the comparator copies
 * that the sorter and its iterator use.
 */
#include "telvo/db/sorter/bson_obj_external_sorter.h"

#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/sorter/bson_sorter_traits.h"
#include "telvo/db/sorter/sorter_impl.h"
#include "telvo/db/storage/storage_options.h"

namespace telvo {

namespace {

std::atomic<std::uint32_t> comparisonCounter{0};

}  // namespace

int ComparatorWithInterruptCheck::operator()(const ExternalSortDatum& left,
                                             const ExternalSortDatum& right) const {
    // fetch_add returns the old value, so the + 1 gives this call its own number: the 128th call
    // gets 128 and checks. Calls are counted while the flag is down, too.
    const std::uint32_t count = comparisonCounter.fetch_add(1) + 1;
    if (count % kInterruptCheckInterval == 0 && *_mayInterrupt) {
        // Not heeding the write lock: an index build holds it throughout.
        killCurrentOp.checkForInterrupt(false);
    }
    return _comparison->compare(left, right);
}

std::uint32_t ComparatorWithInterruptCheck::comparisonCount() {
    return comparisonCounter.load();
}

BSONObjExternalSorter::BSONObjExternalSorter(const ExternalSortComparison* comparison,
                                             std::int32_t maxMemoryUsageBytes)
    : _mayInterrupt(std::make_shared<bool>(false)) {
    SortOptions opts;
    opts.maxMemoryUsageBytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxMemoryUsageBytes));
    opts.extSortAllowed = true;
    // The path is read once, here; changing dbpath later does not move the spill files.
    opts.setTempDir(storageGlobalParams.dbpath + "/" + kTempDirName);
    _sorter = Sorter<BSONObj, DiskLoc>::make(opts, ComparatorWithInterruptCheck(comparison, _mayInterrupt));
}

BSONObjExternalSorter::~BSONObjExternalSorter() = default;

// The flag is set first, because this very add may exceed the budget and sort a run.
void BSONObjExternalSorter::add(const BSONObj& key, const DiskLoc& loc, bool mayInterrupt) {
    *_mayInterrupt = mayInterrupt;
    _sorter->add(key.getOwned(), loc);
}

std::unique_ptr<BSONObjExternalSorter::Iterator> BSONObjExternalSorter::done() {
    return _sorter->done();
}

int BSONObjExternalSorter::numFiles() const {
    return _sorter->numFiles();
}

std::uint64_t BSONObjExternalSorter::memUsed() const {
    return _sorter->memUsed();
}

}  // namespace telvo
