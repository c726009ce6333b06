// CollectionShardingView: what the layers below sharding ask of a shard's
// view of one sharded collection: the shard key pattern, whether a key lies
// in a chunk this shard owns, and whether it lies in a range an incoming
// migration is bringing in. Shard-side sharding provides the implementation
// (its collection metadata) and hands it out shared and immutable, as a
// snapshot of one moment, so any number of threads may ask one at once.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class CollectionShardingView {
public:
    virtual ~CollectionShardingView() = default;

    // The shard key pattern (sharing its buffer); empty for an unsharded
    // collection.
    virtual BSONObj getKeyPattern() const = 0;

    // Whether key (under the shard key pattern's field names, in its order)
    // lies in one of this shard's chunk ranges, minimum inclusive and
    // maximum exclusive; true for an unsharded collection, false when the
    // shard owns no chunk.
    virtual bool keyBelongsToMe(const BSONObj& key) const = 0;

    // Whether key lies in a range being migrated into this shard and not yet
    // owned; false for an unsharded collection.
    virtual bool keyIsPending(const BSONObj& key) const = 0;
};

// The shard's view of a collection; null when it is not known as sharded.
using CollectionShardingViewPtr = std::shared_ptr<const CollectionShardingView>;

}  // namespace telvo
