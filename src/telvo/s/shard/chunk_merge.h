// The chunk merge of a shard: joins two adjacent chunks of a sharded
// collection that this shard owns into one. It takes the collection's
// distributed lock on the config servers (one try, no waiting), reloads the
// shard's metadata of the collection, checks that [minKey, maxKey) starts
// and ends on this shard's chunk boundaries, covers exactly two chunks
// without a hole and (with the data check) holds documents in at most one of
// them, then commits the change to config.chunks in one applyOps guarded by
// the shard's version, installs the merged chunk in the shard's metadata and
// writes a "merge" change-log entry.
//
// Runs on the calling thread with no lock held; it takes and releases every
// lock it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/client/chunk_version.h"

namespace telvo {

class ChunkType;
class CollectionMetadata;
class NamespaceString;

// True when the merge was committed and applied. On false *errMsg holds the
// reason, which was also logged as a warning; no chunk document was changed
// unless the refusal came from the local install after the commit. An
// all-zero epoch skips the epoch check.
bool mergeChunks(const NamespaceString& nss,
                 const BSONObj& minKey,
                 const BSONObj& maxKey,
                 const OID& epoch,
                 bool onlyOneNonEmptyChunk,
                 std::string* errMsg);

// The chunks of shardName that [minKey, maxKey) of ns joins, in key order,
// each with ns, shard, min and max, found in metadata: exactly two adjacent
// chunks whose outer bounds are minKey and maxKey. Otherwise false with the
// reason, the first check that fails naming it (an unsharded collection,
// bounds off the key pattern, a range not of this shard, bounds off chunk
// boundaries, one chunk, more than two, a hole between them).
bool collectMergedChunks(const CollectionMetadata& metadata,
                         const std::string& ns,
                         const std::string& shardName,
                         const BSONObj& minKey,
                         const BSONObj& maxKey,
                         std::vector<std::unique_ptr<ChunkType>>* chunks,
                         std::string* reason);

// The applyOps command of a merge of chunks (in key order, each with ns,
// shard, min and max): the first chunk rewritten to span the whole range at
// mergeVersion, every further one removed, each chunk record given its id on
// the way; guarded by the precondition that the collection's chunk of
// highest version still carries prevShardVersion.
BSONObj mergeCommitCommand(const std::vector<std::unique_ptr<ChunkType>>& chunks,
                           const ChunkVersion& prevShardVersion,
                           const ChunkVersion& mergeVersion);

}  // namespace telvo
