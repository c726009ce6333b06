// IndexCursor: a walk over the entries (key, record location) of one index in
// key order, forwards or backwards. The execution stages get one from the
// access method's newCursor, position it with seek, step it with next, read
// the current key and record, and save and restore its position around lock
// yields. CursorOptions chooses the direction.
//
// The caller owns the cursor. A cursor is used by one thread at a time,
// under the database lock its user holds.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"

namespace telvo {

struct CursorOptions {
    // -1 walks backwards; any other value forwards.
    int direction = 1;
};

class IndexCursor {
public:
    virtual ~IndexCursor() = default;

    // Reserved places of the interface that no index type fills; they keep
    // the operations below in their order.
    virtual DiskLoc reservedLocation() const {
        return DiskLoc();
    }
    virtual int reservedCount() const {
        return 0;
    }

    virtual Status setOptions(const CursorOptions& options) = 0;

    // Stands on the first entry not below the key (forwards), or the last
    // entry not above it (backwards); at the end when there is none.
    virtual Status seek(const BSONObj& key) = 0;

    virtual bool isEOF() const = 0;
    virtual void next() = 0;

    // The current entry; not allowed at the end.
    virtual BSONObj getKey() const = 0;
    virtual DiskLoc getValue() const = 0;

    // IllegalOperation at the end.
    virtual Status savePosition() = 0;
    // Finds the saved entry again, or the one after it when it is gone.
    virtual Status restorePosition() = 0;

    virtual std::string toString() = 0;

    virtual void reservedNoOp() {}
};

}  // namespace telvo
