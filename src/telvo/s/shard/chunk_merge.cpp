/*
 * Each step of the merge feeds the next from one list of chunk records. mergeChunks takes the
 * collection's distributed lock before it reloads the metadata, and collectMergedChunks walks that
 * metadata to fill the list. The list then drives the optional document check, the commit command
 * and the change-log entry. Two versions travel beside it: the shard version found by the refresh
 * guards the commit, and the bumped collection version marks the result. Refusals up to and
 * including a failed commit return before the shard's own metadata is touched, so the local
 * install only follows a commit reported as successful.
 */
#include "telvo/s/shard/chunk_merge.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/s/shard/split_commands.h"

namespace telvo {

namespace {

// Applies to the commit's connection alone; the distributed lock stays held while that connection
// waits.
constexpr double kMergeCommitSocketTimeoutSeconds = 30;

// The refusal of a merge: the reason goes to *errMsg and the warning log.
bool refuseMerge(std::string* errMsg, const std::string& reason) {
    *errMsg = reason;
    warning() << *errMsg;
    return false;
}

// Whether [min, max) of ns holds at least one document.
bool chunkHoldsDocuments(DBDirectClient& client, const std::string& ns, const BSONObj& min, const BSONObj& max) {
    std::unique_ptr<DBClientCursor> cursor = client.query(ns, Query(BSONObj()).min(min).max(max), 1, 0, nullptr, 0);
    return cursor && cursor->more();
}

// Unlike refuseMerge this does not log: mergeChunks passes the reason on to refuseMerge, so a
// refusal is logged once.
bool refuseWith(std::string* reason, const std::string& text) {
    *reason = text;
    return false;
}

}  // namespace

BSONObj mergeCommitCommand(const std::vector<std::unique_ptr<ChunkType>>& chunks,
                           const ChunkVersion& prevShardVersion,
                           const ChunkVersion& mergeVersion) {
    // front() and back() below need at least one element. A single chunk would yield just the
    // update entry.
    invariant(!chunks.empty());
    const ChunkType& first = *chunks.front();
    const std::string& ns = first.getNs();

    BSONObjBuilder command;
    // The array is written into command's own buffer, so it has to be closed before the
    // precondition is appended to command.
    BSONArrayBuilder ops(command.subarrayStart("applyOps"));

    ChunkType merged;
    first.cloneTo(&merged);
    // The id derives from the namespace and the lower bound. The merge keeps the first chunk's
    // lower bound, so this names that chunk's existing document: test.m starting at {a: 0} gives
    // "test.m-a_0".
    merged.setName(Chunk::idFor(ns, first.getMin()));
    merged.setMax(chunks.back()->getMax().getOwned());
    merged.setVersion(mergeVersion);
    BSONObjBuilder update(ops.subobjStart());
    update.append("op", "u");
    update.appendBool("b", false);
    update.append("ns", ChunkType::ConfigNS);
    update.append("o", merged.toBSON());
    update.append("o2", BSONObjBuilder().append("_id", merged.getName()).obj());
    update.done();

    // Starts at 1 because the first chunk's document lives on as the merged one; a removal for
    // index 0 would delete what the update has just written.
    for (size_t i = 1; i < chunks.size(); ++i) {
        ChunkType& chunk = *chunks[i];
        // Sets the id on the caller's record too, so the change-log entry built later from the
        // same list carries it.
        chunk.setName(Chunk::idFor(ns, chunk.getMin()));
        BSONObjBuilder removal(ops.subobjStart());
        removal.append("op", "d");
        removal.append("ns", ChunkType::ConfigNS);
        removal.append("o", BSONObjBuilder().append("_id", chunk.getName()).obj());
        removal.done();
    }
    ops.done();
    // An array, so that the config servers evaluate it: a concurrent change
    // of the collection's chunks then fails the commit instead of being
    // overwritten.
    appendChunkVersionPrecondition(command, ns, prevShardVersion, true);
    return command.obj();
}

// Appends to *chunks without clearing it, so pass an empty vector; after a refusal it may hold the
// chunks gathered so far. The order of the checks matters, since later ones rely on earlier ones,
// such as front() and back() on a non-empty list.
bool collectMergedChunks(const CollectionMetadata& metadata,
                         const std::string& ns,
                         const std::string& shardName,
                         const BSONObj& minKey,
                         const BSONObj& maxKey,
                         std::vector<std::unique_ptr<ChunkType>>* chunks,
                         std::string* reason) {
    const std::string range = formatRange(minKey, maxKey);
    if (metadata.getKeyPattern().isEmpty())
        return refuseWith(reason, "could not merge chunks, collection " + ns + " is not sharded");
    if (!metadata.isValidKey(minKey) || !metadata.isValidKey(maxKey)) {
        return refuseWith(reason, "could not merge chunks, the range " + range + " is not valid for collection " +
                                       ns + " with key pattern " + metadata.getKeyPattern().toString());
    }

    ChunkType itChunk;
    // A zero-width start, so that the first lookup begins at minKey. The namespace and shard set
    // below are carried into each copy by cloneTo.
    itChunk.setMin(minKey);
    itChunk.setMax(minKey);
    itChunk.setNs(ns);
    itChunk.setShard(shardName);
    // Each lookup resumes at the upper bound of the chunk before. With chunks [0, 10) and [10,
    // 20), the range [0, 20) looks up 0, then 10, and stops because 20 is not below 20. An empty
    // or reversed range never enters the loop.
    while (itChunk.getMax().woCompare(maxKey) < 0 && metadata.getNextChunk(itChunk.getMax(), &itChunk)) {
        auto copy = std::make_unique<ChunkType>();
        itChunk.cloneTo(copy.get());
        chunks->push_back(std::move(copy));
    }

    const std::string belongs = " does not belong to shard " + shardName;
    if (chunks->empty()) {
        return refuseWith(reason, "could not merge chunks, collection " + ns + " range starting at " +
                                       minKey.toString() + " and ending at " + maxKey.toString() + belongs);
    }
    const ChunkType& firstChunk = *chunks->front();
    const ChunkType& lastChunk = *chunks->back();
    // A lookup from a key in a gap yields the next chunk above it, which does not contain minKey.
    // This separates a key the shard does not own from one that merely lies inside a chunk, which
    // is refused further down.
    if (!::telvo::keyInRange(firstChunk.getMin(), firstChunk.getMax(), minKey)) {
        return refuseWith(reason, "could not merge chunks, collection " + ns + " range starting at " +
                                       minKey.toString() + belongs);
    }
    if (!(lastChunk.getMin().woCompare(maxKey) < 0 && lastChunk.getMax().woCompare(maxKey) >= 0)) {
        return refuseWith(reason, "could not merge chunks, collection " + ns + " range ending at " +
                                       maxKey.toString() + belongs);
    }
    // Ownership of both ends is settled here, so only alignment is left. For [5, 15) the chunks
    // are [0, 10) and [10, 20): both ends are off, and the message names both.
    const bool minKeyInRange = firstChunk.getMin().woCompare(minKey) == 0;
    const bool maxKeyInRange = lastChunk.getMax().woCompare(maxKey) == 0;
    if (!minKeyInRange || !maxKeyInRange) {
        std::string text = "could not merge chunks, collection " + ns + " does not contain a chunk ";
        if (!minKeyInRange)
            text += "starting at " + minKey.toString();
        if (!minKeyInRange && !maxKeyInRange)
            text += " or ";
        if (!maxKeyInRange)
            text += "ending at " + maxKey.toString();
        return refuseWith(reason, text);
    }
    if (chunks->size() == 1) {
        return refuseWith(reason,
                          "could not merge chunks, collection " + ns + " already contains chunk for " + range);
    }
    // mergeCommitCommand could remove any number of further chunks; the limit of two is set here
    // alone. A longer range is refused for its count before holes are looked for.
    if (chunks->size() > 2) {
        return refuseWith(reason,
                          "could not merge chunks, collection " + ns + " has more than 2 chunks between " + range);
    }
    for (size_t i = 1; i < chunks->size(); ++i) {
        const BSONObj& previousMax = (*chunks)[i - 1]->getMax();
        const BSONObj& thisMin = (*chunks)[i]->getMin();
        if (previousMax.woCompare(thisMin) != 0) {
            return refuseWith(reason, "could not merge chunks, collection " + ns + " has a hole in the range " +
                                           range + " at " + formatRange(previousMax, thisMin));
        }
    }

    return true;
}

bool mergeChunks(const NamespaceString& nss,
                 const BSONObj& minKey,
                 const BSONObj& maxKey,
                 const OID& epoch,
                 bool onlyOneNonEmptyChunk,
                 std::string* errMsg) {
    const std::string ns = nss.ns().toString();
    const std::string range = formatRange(minKey, maxKey);

    const ConnectionString configLoc = ConnectionString::parse(shardingState.getConfigServer(), *errMsg);
    // The parse has already put its error into *errMsg, so it is logged directly.
    if (!configLoc.isValid()) {
        warning() << *errMsg;
        return false;
    }

    // Held by scope until the function returns, which covers the refresh, the checks, the commit,
    // the local install and the change log.
    ScopedDistributedLock collLock(configLoc, ns);
    collLock.setLockMessage("merging chunks in " + ns + " from " + minKey.toString() + " to " + maxKey.toString());
    if (!collLock.tryAcquire(errMsg)) {
        // The argument is built in full before refuseMerge overwrites *errMsg, which keeps the
        // lock's own error as the cause.
        return refuseMerge(errMsg, "could not acquire collection lock for " + ns + " to merge chunks in [" +
                                       minKey.toString() + "," + maxKey.toString() + ")" + causedBy(*errMsg));
    }

    ChunkVersion shardVersion;
    const Status refreshStatus = shardingState.refreshMetadataNow(ns, &shardVersion);
    if (!refreshStatus.isOK()) {
        return refuseMerge(errMsg, "could not merge chunks, failed to refresh metadata for " + ns +
                                       causedBy(refreshStatus.reason()));
    }

    // A collection that was dropped and created again has a new epoch, so a request aimed at the
    // old one is turned away.
    if (epoch != OID() && shardVersion.epoch() != epoch) {
        return refuseMerge(errMsg, "could not merge chunks, collection " + ns +
                                       " has changed since merge was sent(sent epoch : " + epoch.toString() +
                                       ", current epoch : " + shardVersion.epoch().toString() + ")");
    }

    const ShardMetadataPtr metadata = shardingState.getCollectionMetadata(ns);
    if (!metadata)
        return refuseMerge(errMsg, "could not merge chunks, collection " + ns + " is not sharded");

    std::vector<std::unique_ptr<ChunkType>> chunks;
    std::string reason;
    if (!collectMergedChunks(*metadata, ns, shardingState.getShardName(), minKey, maxKey, &chunks, &reason))
        return refuseMerge(errMsg, reason);

    // Bumping the collection version, not the shard version, puts the merged chunk above the
    // versions this metadata knows: 5|9 becomes 5|10.
    ChunkVersion mergeVersion = metadata->getCollVersion();
    mergeVersion.bumpMinor();

    if (onlyOneNonEmptyChunk) {
        int nonEmptyChunks = 0;
        try {
            DBDirectClient client(DirectPrivilege::kInternal);
            for (const std::unique_ptr<ChunkType>& chunk : chunks) {
                // The counter moves only for a chunk with documents, and the second such chunk
                // settles the answer, so the loop stops.
                if (chunkHoldsDocuments(client, ns, chunk->getMin(), chunk->getMax()) && ++nonEmptyChunks > 1)
                    break;
            }
        } catch (const DBException& e) {
            // A query that throws refuses the merge instead of letting the chunk count as empty.
            return refuseMerge(errMsg, "could not merge chunks, could not count docs in " + ns + causedBy(e));
        }
        if (nonEmptyChunks > 1) {
            return refuseMerge(errMsg, "could not merge chunks, collection " + ns +
                                           " has more than one non-empty chunk between " + range);
        }
    }

    const BSONObj commit = mergeCommitCommand(chunks, shardVersion, mergeVersion);
    bool committed = false;
    std::string commitError;
    try {
        ScopedDbConnection conn(configLoc, kMergeCommitSocketTimeoutSeconds);
        BSONObj reply;
        committed = conn->runCommand("config", commit, reply);
        if (!committed)
            commitError = reply.toString();
        conn.done();
    } catch (const DBException& e) {
        // A throw while connecting or running the command leaves committed false and so ends in
        // the same refusal as a failed reply.
        commitError = e.toString();
    }
    if (!committed) {
        return refuseMerge(errMsg, "could not merge chunks for " + ns + ", writing to config failed" +
                                       (commitError.empty() ? std::string() : causedBy(commitError)));
    }

    {
        // The database lock covers only the local install; the exchange with the config servers is
        // over by now, and the change log is written after the release.
        Lock::DBWrite writeLock(ns);
        shardingState.mergeChunks(ns, minKey, maxKey, mergeVersion);
    }

    BSONObjBuilder details;
    BSONArrayBuilder merged(details.subarrayStart("merged"));
    // These are the records as they were before the merge, with their old bounds, because
    // mergeCommitCommand widened a clone of the first one.
    for (const std::unique_ptr<ChunkType>& chunk : chunks)
        merged.append(chunk->toBSON());
    merged.done();
    shardVersion.appendTo(details, "prevShardVersion");
    mergeVersion.appendTo(details, "mergedVersion");
    configServer.logChange("merge", ns, details.obj());
    return true;
}

}  // namespace telvo
