// UpdateLifecycle: what an update run asks of its caller about the target
// collection at the moments it needs it: whether the collection is still
// usable after the run gave up its locks, which paths its indexes cover (a
// change under one of them is never written in place) and which fields are
// immutable because they form the collection's shard key.
//
// UpdateLifecycleImpl answers from the collection catalog and the shard's
// sharding state. A lifecycle lives on the caller's stack for one update
// request and is used by that request's thread, under the database lock the
// caller holds; the sharding state guards its own metadata.
#pragma once

#include <memory>
#include <vector>

#include "telvo/client/chunk_version.h"
#include "telvo/db/catalog/collection_sharding_view.h"

namespace telvo {

class Collection;
class FieldRef;
class IndexedPathSet;
class NamespaceString;
class ShardingFace;

class UpdateLifecycle {
public:
    virtual ~UpdateLifecycle() = default;

    // The collection the run works on now; null when there is none.
    virtual void setCollection(Collection* collection) = 0;

    // False when the run cannot go on with the collection last handed in.
    virtual bool canContinue() const = 0;

    // The collection's indexed paths; null when no collection is known.
    virtual const IndexedPathSet* getIndexKeys() = 0;

    // The fields an update may not change, remove or turn into an array;
    // null when there are none besides _id. Valid until the next call.
    virtual const std::vector<FieldRef*>* getImmutableFields() = 0;
};

class UpdateLifecycleImpl final : public UpdateLifecycle {
public:
    // The ignored chunk version: 0|0 with an epoch whose time is 0 and whose
    // other bytes are all 0xFF.
    static ChunkVersion ignoredVersion();

    // nsString must outlive the lifecycle. Unless ignoreVersion is set, a
    // namespace the shard knows as sharded records the shard's chunk version
    // for it; otherwise the ignored version is recorded.
    UpdateLifecycleImpl(bool ignoreVersion, const NamespaceString& nsString);
    ~UpdateLifecycleImpl() override;

    UpdateLifecycleImpl(const UpdateLifecycleImpl&) = delete;
    UpdateLifecycleImpl& operator=(const UpdateLifecycleImpl&) = delete;

    void setCollection(Collection* collection) override;
    bool canContinue() const override;
    // The collection's info cache's set, computed on first use over every
    // index of the collection, the ones being built included.
    const IndexedPathSet* getIndexKeys() override;
    // The shard key's fields, looked up again on every call.
    const std::vector<FieldRef*>* getImmutableFields() override;

    const ChunkVersion& shardVersion() const {
        return _shardVersion;
    }

private:
    // getImmutableFields of a server that runs as a shard; apart, so that
    // the answer of one that does not takes no more than its test.
    [[gnu::noinline]] const std::vector<FieldRef*>* shardKeyFields(ShardingFace& sharding);

    Collection* _collection = nullptr;
    const NamespaceString& _nsString;
    ChunkVersion _shardVersion;

    // The metadata the immutable fields were taken from, its shard key
    // pattern (whose field names the fields point into) and the fields,
    // which the lifecycle owns.
    CollectionShardingViewPtr _metadata;
    BSONObj _shardKeyPattern;
    std::vector<std::unique_ptr<FieldRef>> _shardKeyFields;
    std::vector<FieldRef*> _immutableFields;
};

}  // namespace telvo
