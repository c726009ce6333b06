// S2AccessMethod: the spherical geo index ("2dsphere"): the cells of each geometry's covering.
// Made by the index catalog for an index of this type and owned by its
// catalog entry; how a document becomes keys is this type's only addition to
// the B-tree based method. This build does not generate these keys yet: an
// insert refuses with InternalError instead of indexing a document wrongly.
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
