// IndexDetails: one index slot of a collection's catalog entry, 16 stored
// bytes: the location of the index's root bucket and of its spec
// document (a record of the database's "system.indexes" collection). The
// questions answered from the index's spec document read it through the
// calling thread's current database. Part of a mapped file: writes to a slot are
// declared to the journal by the catalog code.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

#pragma pack(push, 1)
class IndexDetails {
public:
    DiskLoc head;
    DiskLoc info;

    // Both fields become the invalid location.
    void clear() {
        head.setInvalid();
        info.setInvalid();
    }

    // The spec document's "key".
    BSONObj keyPattern() const;
    // The position of the first key-pattern field named exactly name; -1.
    int keyFieldPosition(StringData name) const;
    // "dropDups" is present, of type Bool and true.
    bool dropDups() const;
    bool isIdIndex() const;
    // "unique" is true by BSON truth value, or this is the _id index.
    bool unique() const;
    // Whether a requested specification has the same options as this index.
    bool hasSameOptions(const BSONObj& newSpec) const;

    // {_id: 1} or {_id: -1} in any number type, with no second field.
    static bool isIdIndexPattern(const BSONObj& pattern);
};
#pragma pack(pop)

static_assert(sizeof(IndexDetails) == 16);

}  // namespace telvo
