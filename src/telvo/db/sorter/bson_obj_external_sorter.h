// BSONObjExternalSorter: the sorter of an index bulk build. It sorts every
// (index key, record location) pair of a collection in the order of the
// index's ExternalSortComparison, in memory up to a budget and beyond it
// through spill files in the "_tmp" directory under the data path.
//
// Ownership: the comparison is not owned and must outlive the sorter and the
// iterator that done returns; the iterator is the caller's and may outlive
// the sorter. Keys are copied at add, so callers may pass views.
// Thread-safety: one adapter and its iterator are used by the index build's
// thread only; the process-wide comparison counter that paces the interrupt
// check is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/sorter/external_sort_comparison.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

// The comparator of the index-build sorter: the index's comparison, with a
// check for interruption on one call in kInterruptCheckInterval across the
// whole process while the shared flag allows it. Copies share the flag.
class ComparatorWithInterruptCheck {
public:
    static constexpr std::uint32_t kInterruptCheckInterval = 128;

    ComparatorWithInterruptCheck(const ExternalSortComparison* comparison,
                                 std::shared_ptr<bool> mayInterrupt)
        : _comparison(comparison), _mayInterrupt(std::move(mayInterrupt)) {}

    // Throws the interruption (11600, 50, 11601) when a paced check finds the
    // current operation must stop.
    int operator()(const ExternalSortDatum& left, const ExternalSortDatum& right) const;

    // Calls of every comparator of this kind in the process.
    static std::uint32_t comparisonCount();

private:
    const ExternalSortComparison* _comparison;
    std::shared_ptr<bool> _mayInterrupt;
};

class BSONObjExternalSorter {
public:
    using Data = ExternalSortDatum;
    using Iterator = SortIteratorInterface<BSONObj, DiskLoc>;

    // The directory under the data path that holds the spill files.
    static constexpr const char* kTempDirName = "_tmp";

    // Fails with 16947 in the sharding router.
    BSONObjExternalSorter(const ExternalSortComparison* comparison, std::int32_t maxMemoryUsageBytes);
    ~BSONObjExternalSorter();

    BSONObjExternalSorter(const BSONObjExternalSorter&) = delete;
    BSONObjExternalSorter& operator=(const BSONObjExternalSorter&) = delete;

    // Sets whether the comparisons may check for interruption, from now on
    // and through the final sort and merge, then adds an owned copy of key.
    void add(const BSONObj& key, const DiskLoc& loc, bool mayInterrupt);

    // Sets the same flag without adding, for the sort and merge that done and
    // the iterator perform.
    void setMayInterrupt(bool mayInterrupt) {
        *_mayInterrupt = mayInterrupt;
    }

    // The sorted pairs; called once. A pair from the iterator may view a spill
    // block and stays valid until the next more or next.
    std::unique_ptr<Iterator> done();

    int numFiles() const;
    std::uint64_t memUsed() const;

private:
    std::shared_ptr<bool> _mayInterrupt;
    std::unique_ptr<Sorter<BSONObj, DiskLoc>> _sorter;
};

}  // namespace telvo
