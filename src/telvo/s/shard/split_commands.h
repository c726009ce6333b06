// The shard's commands over a collection's shard key: "checkShardingIndex"
// (is there an index a shard key can use, and does every document of a
// range carry the key's fields), "splitVector" (where a chunk should be cut
// so that each piece stays under a size or count), the retired "medianKey",
// and "splitChunk", which cuts a chunk at the router's split keys under the
// collection's distributed lock, commits the new chunks to the config
// servers in one applyOps guarded by the collection's highest version, and
// installs the split in the shard's metadata.
//
// The commands are registered at start-up (split_commands.cpp). What this header
// holds are the pure steps of the split, so that they can be checked apart
// from config servers: each is a plain function of its arguments, safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;
class ClientBasic;

// An index key (values under empty field names) as a document: each value
// under the name of the corresponding field of indexKeyPattern, MinKey as
// {"$minElement": 1} and MaxKey as {"$maxElement": 1}.
BSONObj readableIndexKey(const BSONObj& indexKeyPattern, const BSONObj& key);

// The keys at which "splitVector" cuts a chunk, computed from the counts of
// the collection: the number of average-sized documents that fill half of
// maxChunkSize. A collection whose data size is below its record count
// (records without a size) counts its average as 1 byte, so that the
// division never divides by zero.
long long splitVectorKeyCount(long long maxChunkSize, long long dataSize, long long recordCount);

// One new chunk of a split.
struct SplitPiece {
    BSONObj min;
    BSONObj max;
    ChunkVersion lastmod;

    // "lastmod: <version> min: <min> max: <max>" and a newline.
    std::string toString() const;
    // A sub-document under name: "min", "max", "lastmod" (Timestamp) and
    // "lastmodEpoch".
    void appendSummary(StringData name, BSONObjBuilder& builder) const;
};

// OK when the split keys cut [min, max) into non-empty pieces: every key
// strictly above the one before it (the first strictly above min) and
// strictly below max, each with the fields of min under the same names.
// Otherwise BadValue naming the first key that fails. The config servers
// take the keys as they are given, so they are checked before anything is
// locked or written.
Status checkSplitKeys(const BSONObj& min, const BSONObj& max, const std::vector<BSONObj>& splitKeys);

// The "applyOps" command that commits the split of [min, max) of ns at
// splitKeys on the config servers: one upserting update of config.chunks
// per piece, in key order, with the versions of highestConfigVersion with
// its minor raised by 1, 2, ... n, owned by shard; and the precondition that
// the collection's chunk of highest "lastmod" still carries
// highestConfigVersion. The pieces with their versions go to *pieces.
BSONObj splitCommitCommand(const std::string& ns,
                           const BSONObj& min,
                           const BSONObj& max,
                           const std::vector<BSONObj>& splitKeys,
                           const ChunkVersion& highestConfigVersion,
                           const std::string& shard,
                           std::vector<SplitPiece>* pieces);

// OK when client may run action on the exact namespace ns; otherwise
// Unauthorized "Unauthorized". The check of the shard's chunk commands.
Status checkExactNamespaceAction(ClientBasic* client, const std::string& ns, ActionType action);

// The "preCondition" array of a commit to config.chunks: one element that
// holds when the chunk of ns with the highest "lastmod" carries version
// (as a Timestamp, and its epoch under "lastmodEpoch" when withEpoch). The
// config servers evaluate the elements of an array; a lone document would
// go unevaluated, so split and merge both send this form.
void appendChunkVersionPrecondition(BSONObjBuilder& command,
                                    const std::string& ns,
                                    const ChunkVersion& version,
                                    bool withEpoch);

}  // namespace telvo
