#include "telvo/db/ops/update_lifecycle.h"

#include "telvo/bson/field_ref.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/namespace_string.h"

namespace telvo {

namespace {

// The shard's metadata of ns when this server runs as a shard; none
// otherwise or when the shard does not know ns as sharded.
CollectionShardingViewPtr shardMetadataFor(const NamespaceString& nsString) {
    ShardingFace& sharding = shardingFace();
    if (!sharding.enabled())
        return nullptr;
    return sharding.getCollectionMetadata(nsString.ns().toString());
}

}  // namespace

ChunkVersion UpdateLifecycleImpl::ignoredVersion() {
    return ChunkVersion::ignored();
}

UpdateLifecycleImpl::UpdateLifecycleImpl(bool ignoreVersion, const NamespaceString& nsString)
    : _nsString(nsString), _shardVersion(ignoredVersion()) {
    if (!ignoreVersion && shardMetadataFor(_nsString))
        _shardVersion = shardingFace().getVersion(_nsString.ns().toString());
}

UpdateLifecycleImpl::~UpdateLifecycleImpl() = default;

void UpdateLifecycleImpl::setCollection(Collection* collection) {
    _collection = collection;
}

bool UpdateLifecycleImpl::canContinue() const {
    return _collection != nullptr;
}

const IndexedPathSet* UpdateLifecycleImpl::getIndexKeys() {
    return _collection ? &_collection->infoCache()->indexKeys() : nullptr;
}

const std::vector<FieldRef*>* UpdateLifecycleImpl::getImmutableFields() {
    CollectionShardingViewPtr metadata = shardMetadataFor(_nsString);
    if (!metadata)
        return nullptr;
    if (metadata != _metadata) {
        _shardKeyFields.clear();
        _immutableFields.clear();
        _shardKeyPattern = metadata->getKeyPattern().getOwned();
        BSONObjIterator it(_shardKeyPattern);
        while (it.hasMore()) {
            _shardKeyFields.push_back(std::make_unique<FieldRef>(it.next().fieldNameSlice()));
            _immutableFields.push_back(_shardKeyFields.back().get());
        }
        _metadata = std::move(metadata);
    }
    return &_immutableFields;
}

}  // namespace telvo
