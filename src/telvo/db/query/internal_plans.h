// Runners that internal code builds by hand, without a canonical query:
// a plain scan of a collection in natural order, as index builds and the
// catalog's own scans of its system collections use it.
//
// A runner is owned by its caller and used under the database lock of its
// namespace; it yields only when its caller yields around it.
#pragma once

#include <memory>

#include "telvo/db/query/runner.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// A scan of the current database's collection ns, forward for direction 1
// and backward for -1, beginning at start (null: the first record in that
// direction); at its end at once when the collection does not exist. No
// yield policy is set on it.
std::unique_ptr<Runner> makeCollectionScanRunner(StringData ns, int direction, const DiskLoc& start = DiskLoc());

}  // namespace telvo
