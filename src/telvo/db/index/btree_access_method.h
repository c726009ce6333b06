// BtreeAccessMethod: the plain B-tree index over ascending and descending fields (the empty type name).
// Made by the index catalog for an index of this type and owned by its
// catalog entry; how a document becomes keys is this type's only addition to
// the B-tree based method.
#pragma once

#include "telvo/db/index/btree_based_access_method.h"

namespace telvo {

class BtreeAccessMethod : public BtreeBasedAccessMethod {
public:
    explicit BtreeAccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {}
};

}  // namespace telvo
