// The capped record store's allocation: space comes from the ring of the
// collection's extents, never from new ones, so the quota has no part in it.
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/record_store.h"

namespace telvo {

StatusWith<DiskLoc> CappedRecordStoreV1::allocRecord(CurrentLocations& at,
                                                     int lengthWithHeaders,
                                                     int quotaMax,
                                                     Record** record) {
    (void)quotaMax;
    const DiskLoc loc = _details->alloc(at, _collection, _ns, lengthWithHeaders, record);
    if (loc.isNull())
        return StatusWith<DiskLoc>(ErrorCode::InternalError, "no space in capped collection");
    return StatusWith<DiskLoc>(loc);
}

}  // namespace telvo
