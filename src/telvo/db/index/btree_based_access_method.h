// BtreeBasedAccessMethod: the access method that every index type derives
// from. It holds the index's catalog entry and descriptor and keeps the
// index's keys in the B-tree of the index's version (0 or 1); each index
// type only says how a document becomes keys.
//
// The key maintenance itself comes with the B-tree access layer. Until then
// every operation that would read or change keys refuses with InternalError,
// so that no document write ever passes with its indexes left behind.
//
// Owned by the catalog entry it was made for; used under the locks the
// caller holds.
#pragma once

#include "telvo/db/index/index_access_method.h"

namespace telvo {

class IndexCatalogEntry;
class IndexDescriptor;

class BtreeBasedAccessMethod : public IndexAccessMethod {
public:
    // Failed assertion unless the descriptor's version is 0 or 1.
    explicit BtreeBasedAccessMethod(IndexCatalogEntry* btreeState);

    Status insert(const BSONObj& obj,
                  const DiskLoc& loc,
                  const InsertDeleteOptions& options,
                  long long* numInserted) override;
    Status remove(const BSONObj& obj,
                  const DiskLoc& loc,
                  const InsertDeleteOptions& options,
                  long long* numDeleted) override;
    Status validateUpdate(const BSONObj& from,
                          const BSONObj& to,
                          const DiskLoc& loc,
                          const InsertDeleteOptions& options,
                          UpdateTicket* ticket) override;
    Status update(const UpdateTicket& ticket, long long* numUpdated) override;
    Status newCursor(IndexCursor** out) const override;
    Status initializeAsEmpty() override;
    Status touch(const BSONObj& obj) override;
    Status validate(long long* numKeys) override;
    IndexAccessMethod* initiateBulk() override;
    Status commitBulk(IndexAccessMethod* bulk, bool mayInterrupt, std::set<DiskLoc>* dupsToDrop) override;

    // The record of the single entry whose key equals key, or null.
    virtual DiskLoc findSingle(const BSONObj& key) const;

protected:
    IndexCatalogEntry* const _btreeState;
    const IndexDescriptor* const _descriptor;
};

}  // namespace telvo
