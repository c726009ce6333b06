// CollectionMetadata: what a shard knows of a sharded collection, as far as
// its plan stages ask: the shard key pattern and whether a key lies in a
// chunk this shard owns. Shard-side sharding provides the implementation and
// hands it out shared and immutable, as a snapshot of one moment, so any
// number of threads may ask one at once.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class CollectionMetadata {
public:
    virtual ~CollectionMetadata() = default;

    // A copy of the shard key pattern; empty for an unsharded collection.
    virtual BSONObj getKeyPattern() const = 0;

    // Whether key (under the shard key pattern's field names) lies in one of
    // this shard's chunk ranges, minimum inclusive and maximum exclusive;
    // true for an unsharded collection, false when the shard owns no chunk.
    virtual bool keyBelongsToMe(const BSONObj& key) const = 0;
};

// The shard's view of a collection; null when it is not known as sharded.
using CollectionMetadataPtr = std::shared_ptr<const CollectionMetadata>;

}  // namespace telvo
