#include "telvo/db/ops/update_lifecycle.h"

#include "telvo/bson/field_ref.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/namespace_string.h"

namespace telvo {

namespace {

// The shard's metadata of ns, asked of a server that runs as a shard
// (sharding.enabled()); none when the shard does not know ns as sharded.
CollectionShardingViewPtr shardMetadataFor(ShardingFace& sharding, const NamespaceString& nsString) {
    return sharding.getCollectionMetadata(nsString.ns().toString());
}

}  // namespace

ChunkVersion UpdateLifecycleImpl::ignoredVersion() {
    return ChunkVersion::ignored();
}

UpdateLifecycleImpl::UpdateLifecycleImpl(bool ignoreVersion, const NamespaceString& nsString)
    : _nsString(nsString), _shardVersion(ignoredVersion()) {
    if (ignoreVersion)
        return;
    ShardingFace& sharding = shardingFace();
    if (sharding.enabled() && shardMetadataFor(sharding, _nsString))
        _shardVersion = sharding.getVersion(_nsString.ns().toString());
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
    // Asked for every statement of a batch: a server that is no shard
    // answers without a metadata handle made and released.
    ShardingFace& sharding = shardingFace();
    if (!sharding.enabled())
        return nullptr;
    return shardKeyFields(sharding);
}

const std::vector<FieldRef*>* UpdateLifecycleImpl::shardKeyFields(ShardingFace& sharding) {
    CollectionShardingViewPtr metadata = shardMetadataFor(sharding, _nsString);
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
