// The sharding state's changes of one collection's metadata by migrations,
// splits and merges: each replaces the entry with a clone that differs by
// that change (s/shard/collection_metadata.h).
#include <string>

#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace {

// Sets the bounds alone, which is enough to name a range to the clone functions.
ChunkType chunkOf(const BSONObj& min, const BSONObj& max) {
    ChunkType chunk;
    chunk.setMin(min);
    chunk.setMax(max);
    return chunk;
}

std::string rangeText(const BSONObj& min, const BSONObj& max) {
    return "[" + min.toString() + "," + max.toString() + ")";
}

}  // namespace

// Find, clone and replace happen under one hold of the mutex, so two changes cannot start from the
// same entry and lose one another. The entry is replaced, not edited: a caller that fetched the
// pointer earlier goes on reading the metadata as it was. ns must be loaded. From two chunks,
// giving one away with 4|0 leaves the shard at 4|0; giving the other away with 5|0 leaves it at
// 0|0.
void ShardingState::donateChunk(const std::string& ns, const BSONObj& min, const BSONObj& max, ChunkVersion version) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    verify(it != _collMetadata.end());
    const ShardMetadataPtr& current = it->second;
    // A donor that gives away its last chunk drops to version zero of the
    // same epoch.
    if (current->getNumChunks() <= 1)
        version = ChunkVersion(0, 0, current->getCollVersion().epoch());
    std::string errMsg;
    std::unique_ptr<CollectionMetadata> cloned = current->cloneRemovingChunk(chunkOf(min, max), version, &errMsg);
    // A range the clone refuses throws here, before the assignment, so the entry stays as it was.
    uassert(16855, errMsg, cloned != nullptr);
    it->second = std::move(cloned);
}

// Stores the pointer it is given, with no check of version or epoch. The caller must pass the
// metadata it held before the donation; a change made to the entry since then is undone with it.
void ShardingState::undoDonateChunk(const std::string& ns, ShardMetadataPtr prevMetadata) {
    mutex::Guard guard(_mutex);
    log() << "ShardingState::undoDonateChunk acquired _mutex";
    const auto it = _collMetadata.find(ns);
    verify(it != _collMetadata.end());
    it->second = std::move(prevMetadata);
}

// Notes (adding) or forgets the pending range, provided ns is still loaded
// under epoch; the texts say which.
bool ShardingState::changePending(const std::string& ns,
                                  const BSONObj& min,
                                  const BSONObj& max,
                                  const OID& epoch,
                                  bool adding,
                                  std::string* errMsg) {
    const std::string what = adding ? "could not note chunk " + rangeText(min, max) + " as pending"
                                    : "no need to forget pending chunk " + rangeText(min, max);
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    // A missing entry is reported and not asserted, unlike in donateChunk, because the collection
    // can be dropped while a migration is running.
    if (it == _collMetadata.end()) {
        *errMsg = what + " because the local metadata for " + ns + " has changed";
        return false;
    }
    const OID currentEpoch = it->second->getCollVersion().epoch();
    // Compared for plain equality: an empty epoch matches nothing but another empty one.
    if (currentEpoch != epoch) {
        *errMsg = what + " because the epoch for " + ns + " has changed from " + epoch.toString() + " to " +
                  currentEpoch.toString();
        return false;
    }
    const ChunkType range = chunkOf(min, max);
    std::unique_ptr<CollectionMetadata> cloned =
        adding ? it->second->cloneAddingPending(range, errMsg) : it->second->cloneRemovingPending(range, errMsg);
    // A refusal by the clone returns before the assignment, so the stored metadata is left alone.
    if (!cloned)
        return false;
    it->second = std::move(cloned);
    return true;
}

bool ShardingState::notePending(const std::string& ns,
                                const BSONObj& min,
                                const BSONObj& max,
                                const OID& epoch,
                                std::string* errMsg) {
    return changePending(ns, min, max, epoch, true, errMsg);
}

bool ShardingState::forgetPending(const std::string& ns,
                                  const BSONObj& min,
                                  const BSONObj& max,
                                  const OID& epoch,
                                  std::string* errMsg) {
    return changePending(ns, min, max, epoch, false, errMsg);
}

// The range must be a chunk of the entry as it stands. Splitting [min, max) at {a: 0} turns one
// chunk into two; after that, splitting [min, {a: 5}) throws 16857 and changes nothing, because no
// chunk has those bounds.
void ShardingState::splitChunk(const std::string& ns,
                               const BSONObj& min,
                               const BSONObj& max,
                               const std::vector<BSONObj>& splitKeys,
                               ChunkVersion version) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    verify(it != _collMetadata.end());
    std::string errMsg;
    std::unique_ptr<CollectionMetadata> cloned =
        it->second->cloneSplittingChunk(chunkOf(min, max), splitKeys, version, &errMsg);
    uassert(16857, errMsg, cloned != nullptr);
    it->second = std::move(cloned);
}

// Takes the outer keys of a run of chunks, not the bounds of one: with chunks [min, {a: 0}) and
// [{a: 0}, max), the keys min and max leave a single chunk. A refusal throws before the entry is
// touched.
void ShardingState::mergeChunks(const std::string& ns,
                                const BSONObj& minKey,
                                const BSONObj& maxKey,
                                ChunkVersion mergedVersion) {
    mutex::Guard guard(_mutex);
    const auto it = _collMetadata.find(ns);
    verify(it != _collMetadata.end());
    std::string errMsg;
    std::unique_ptr<CollectionMetadata> cloned = it->second->cloneMergingRange(minKey, maxKey, mergedVersion, &errMsg);
    uassert(17004, errMsg, cloned != nullptr);
    it->second = std::move(cloned);
}

}  // namespace telvo
