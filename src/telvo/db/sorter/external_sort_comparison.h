// ExternalSortComparison: the order in which an index bulk build sorts its
// (key, record location) pairs. The index access methods implement it once
// per key version; the index-build sorter (BSONObjExternalSorter) calls it
// for every comparison it makes.
//
// Ownership: the bulk build owns the comparison and keeps it alive until the
// sorter and every iterator made from it are gone. compare must be callable
// from the sorting thread while the object is alive; implementations hold
// no mutable state.
#pragma once

#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

// One index key with the location of the record it came from.
using ExternalSortDatum = std::pair<BSONObj, DiskLoc>;

class ExternalSortComparison {
public:
    virtual ~ExternalSortComparison() = default;

    // Negative when left sorts first, zero when equal, positive otherwise.
    virtual int compare(const ExternalSortDatum& left, const ExternalSortDatum& right) const = 0;
};

}  // namespace telvo
