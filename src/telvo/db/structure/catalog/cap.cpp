// The capped side of a collection's catalog entry.
#include "telvo/db/dur.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/util/assert_util.h"

namespace telvo {

void NamespaceDetails::migrateOldCappedLayout() {
    verify(isCapped());
    // Entries of the older layout left the cap extent at 0:0.
    if (!(_capExtent.a() == 0 && _capExtent.getOfs() == 0))
        return;
    NamespaceDetails* d = writableDetails();
    d->_capFirstNewRecord.setInvalid();
    // Every per-bucket list is put in front of list 0, the one chain of all
    // free records of the new layout.
    for (int bucket = 1; bucket < Buckets; ++bucket) {
        const DiskLoc first = d->_deletedList[bucket];
        if (first.isNull())
            continue;
        DiskLoc last = first;
        while (!last.drec()->nextDeleted().isNull())
            last = last.drec()->nextDeleted();
        *getDur().writing(&last.drec()->nextDeleted()) = d->_deletedList[0];
        d->_deletedList[0] = first;
        d->_deletedList[bucket].Null();
    }
    d->_capExtent = d->_firstExtent;
}

}  // namespace telvo
