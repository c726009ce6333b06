// IndexAccessMethod: the only way the rest of the system changes or reads an
// index. The collection's index catalog owns one per index (through the
// index's catalog entry) and calls it when a document is inserted, deleted
// or updated, when an index is created empty or built in bulk; the query
// machinery asks it for cursors. Every index type derives from the B-tree
// based method, since all of them keep their keys in the shared B-tree.
//
// No operation takes a lock; the caller holds the database locks.
#pragma once

#include <memory>
#include <set>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/key_set.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"

namespace telvo {

class IndexCursor;

// How one document's keys go into or out of one index.
struct InsertDeleteOptions {
    // On remove, log the keys that were not removed.
    bool logIfError = false;
    // Equal keys of different records are allowed even in a unique index.
    bool dupsAllowed = false;
};

// What an update validated for one index, kept until the update applies it.
// Owned by the caller of the update; it frees the private data with it.
class UpdateTicket {
public:
    class PrivateUpdateData {
    public:
        virtual ~PrivateUpdateData() = default;
    };

    bool isValid() const {
        return _isValid;
    }

private:
    friend class BtreeBasedAccessMethod;

    bool _isValid = false;
    std::unique_ptr<PrivateUpdateData> _indexSpecificUpdateData;
};

class IndexAccessMethod {
public:
    virtual ~IndexAccessMethod() = default;

    // Adds the document's keys for the record. A duplicate key is the status
    // DuplicateKey (11000, location 11000) after the keys added for this
    // document have been removed again.
    virtual Status insert(const BSONObj& obj,
                          const DiskLoc& loc,
                          const InsertDeleteOptions& options,
                          long long* numInserted) = 0;

    // Removes the document's keys for the record; a key not found is no error.
    virtual Status remove(const BSONObj& obj,
                          const DiskLoc& loc,
                          const InsertDeleteOptions& options,
                          long long* numDeleted) = 0;

    // Computes the keys an update removes and adds and checks unique indexes;
    // writes nothing.
    virtual Status validateUpdate(const BSONObj& from,
                                  const BSONObj& to,
                                  const DiskLoc& loc,
                                  const InsertDeleteOptions& options,
                                  UpdateTicket* ticket) = 0;

    // Applies a validated ticket: every added key first, then the removals.
    virtual Status update(const UpdateTicket& ticket, long long* numUpdated) = 0;

    // A new unpositioned cursor, owned by the caller.
    virtual Status newCursor(IndexCursor** out) const = 0;

    // Creates the root bucket of an index that has none.
    virtual Status initializeAsEmpty() = 0;

    // Reads the buckets on the paths to the document's keys.
    virtual Status touch(const BSONObj& obj) = 0;

    // Walks and checks the whole tree, counting its keys.
    virtual Status validate(long long* numKeys) = 0;

    // A bulk builder owned by the caller, or null when the index cannot be
    // built in bulk.
    virtual IndexAccessMethod* initiateBulk() = 0;

    // Writes what the bulk builder collected into this (empty) index; the
    // records whose keys were refused go into dupsToDrop when given.
    virtual Status commitBulk(IndexAccessMethod* bulk, bool mayInterrupt, std::set<DiskLoc>* dupsToDrop) = 0;
};

}  // namespace telvo
