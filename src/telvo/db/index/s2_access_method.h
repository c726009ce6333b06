// S2AccessMethod: the spherical geo index ("2dsphere"): the cells of each geometry's covering.
// Made by the index catalog for an index of this type and owned by its
// catalog entry; how a document becomes keys is this type's only addition to
// the B-tree based method. Its getKeys refuses every document (InternalError,
// naming the index), so an index of this type is opened, listed and dropped
// like any other but never has a document indexed wrongly.
#pragma once

#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class S2AccessMethod : public BtreeBasedAccessMethod {
public:
    explicit S2AccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {}

    void getKeys(const BSONObj&, KeySet*) override {
        failKeyGenerationUnavailable();
    }
};

}  // namespace telvo
