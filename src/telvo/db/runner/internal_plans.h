// Runners that internal code builds by hand, without a canonical query:
// a plain scan of a collection in natural order, as index builds and the
// catalog's own scans of its system collections use it, and a walk over one
// key range of an index, as the data helpers' range operations use it. Each
// is an InternalRunner over a stage tree: a collection scan, or an index
// scan with a fetch of each document on request.
//
// A runner is owned by its caller and used under the database lock of its
// namespace; it starts with manual yielding, and yields by itself only once
// its caller sets YIELD_AUTO.
#pragma once

#include <memory>

#include "telvo/db/catalog/runner.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// A scan of the current database's collection ns, forward for direction 1
// and backward for -1, beginning at start (null: the first record in that
// direction); at its end at once when the collection does not exist. No
// yield policy is set on it.
std::unique_ptr<Runner> makeCollectionScanRunner(StringData ns, int direction, const DiskLoc& start = DiskLoc());

class Collection;
class IndexDescriptor;

class InternalPlanner {
public:
    enum IndexScanOptions {
        // The runner returns record locations and index keys (in index-key
        // form) but reads no record.
        IXSCAN_DEFAULT = 0,
        // It also reads each record's document.
        IXSCAN_FETCH = 1,
    };

    // The entries of the index from startKey to endKey (both in index-key
    // form: values under empty field names), in the index's key order
    // forwards (direction 1) or backwards (-1); endKey itself only when
    // endKeyInclusive. A null collection or descriptor is an invariant
    // failure.
    static std::unique_ptr<Runner> indexScan(Collection* collection,
                                             const IndexDescriptor* descriptor,
                                             const BSONObj& startKey,
                                             const BSONObj& endKey,
                                             bool endKeyInclusive,
                                             int direction = 1,
                                             int options = IXSCAN_DEFAULT);
};

}  // namespace telvo
