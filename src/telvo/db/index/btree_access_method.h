// BtreeAccessMethod: the plain B-tree index over ascending and descending
// fields (the empty type name). Its keys come from the key generator of the
// index's version, built once from the key pattern.
//
// Made by the index catalog for an index of this type and owned by its
// catalog entry; the generator views the entry's key pattern, which outlives
// it.
#pragma once

#include <memory>

#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class BtreeKeyGenerator;

class BtreeAccessMethod : public BtreeBasedAccessMethod {
public:
    // Error 16745 "Invalid index version for key generation." for a version
    // other than 0 and 1.
    explicit BtreeAccessMethod(IndexCatalogEntry* btreeState);
    ~BtreeAccessMethod() override;

    void getKeys(const BSONObj& obj, KeySet* keys) override;
    bool writeSingleKey(const BSONObj& obj, char* buffer, int capacity, BSONObj* key) override;

private:
    std::unique_ptr<BtreeKeyGenerator> _keyGenerator;
};

}  // namespace telvo
