// The bound on walks over a collection's chains of free records, whose
// links are read from data files that may be damaged. For the catalog's
// allocation code; a guard belongs to one walk on one thread.
#pragma once

#include <algorithm>
#include <string>

#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// Counts the free records a walk over a chain of them meets. Every free
// record takes at least a record header of bytes of its own, so a sound walk
// over the cap extent's part of a capped collection's chain meets fewer than
// the extent's length over that many, and a walk over the whole chain, or
// over one list of a collection that is not capped, fewer than the open data
// files' length over that many; more is only possible when the links, read
// from a data file that may be damaged, loop, and the walk would never end:
// user assertion InvalidLength naming the free record and its data file.
// The limit is read only once a walk passes the first few records.
class FreeChainWalkGuard {
public:
    // A walk over the part of the chain in the extent at capExtent.
    FreeChainWalkGuard(CurrentLocations& at, const DiskLoc& capExtent) : _at(&at), _capExtent(capExtent) {}
    // A walk over the whole chain, through every extent of the collection.
    FreeChainWalkGuard() = default;
    // A walk over list bucket of a collection that is not capped.
    explicit FreeChainWalkGuard(int bucket) : _bucket(bucket) {}

    void count(const DiskLoc& loc) {
        if (++_met > _limit)
            passedLimit(loc);
    }

private:
    static constexpr long long kRecordsBeforeLimitRead = 64;

    void passedLimit(const DiskLoc& loc) {
        if (!_limitRead) {
            _limitRead = true;
            _limit = std::max(readLimit(), kRecordsBeforeLimitRead);
            if (_met <= _limit)
                return;
        }
        const std::string where = _at ? " in the extent at offset " + std::to_string(_capExtent.getOfs()) +
                                            ", more than it can hold"
                                      : ", more than the data files can hold";
        const std::string chain = _bucket >= 0 ? "the free list of bucket " + std::to_string(_bucket)
                                               : "the capped collection's chain of free records";
        uassertFailed(ErrorCode::InvalidLength, "bad free record at " + currentExtentManager().locationInFile(loc) +
                                                    ": " + chain + " meets more than " + std::to_string(_limit) +
                                                    " records" + where + ", so its links loop");
    }

    long long readLimit() const {
        if (_at)
            return _at->ext(_capExtent)->length / Record::HeaderSize;
        // The files hold at most one more than maxExtentCount smallest
        // extents' bytes.
        return (currentExtentManager().maxExtentCount() + 1) * (Extent::MinSize / Record::HeaderSize);
    }

    CurrentLocations* _at = nullptr;
    DiskLoc _capExtent;
    int _bucket = -1;
    long long _met = 0;
    long long _limit = kRecordsBeforeLimitRead;
    bool _limitRead = false;
};

}  // namespace telvo
