// The chunk's migration requests: the move to another shard, the data-size
// estimate and the jumbo mark.

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/chunk_request_replies.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

// The refusal, the log line and the whole command come before the connection, so an exception
// among them leaves the donor unasked.
bool Chunk::moveAndCommit(const Shard& to, long long maxChunkSizeBytes, bool secondaryThrottle, bool waitForDelete,
                          int maxTimeMS, BSONObj& res) const {
    // Shard's own comparison decides: a shard of another name at the same host counts as a
    // different one and is let through.
    uassert(10167, "can't move shard to its current location!", _shard != to);

    log() << "moving chunk ns: " << getns() << " moving ( " << toString() << ") " << _shard.toString() << " -> "
          << to.toString();

    BSONObjBuilder cmdBuilder;
    cmdBuilder.append("moveChunk", getns());
    cmdBuilder.append("from", _shard.getAddress().toString());
    cmdBuilder.append("to", to.getAddress().toString());
    cmdBuilder.append("fromShard", _shard.getName());
    cmdBuilder.append("toShard", to.getName());
    cmdBuilder.append("min", _min);
    cmdBuilder.append("max", _max);
    cmdBuilder.append("maxChunkSizeBytes", maxChunkSizeBytes);
    cmdBuilder.append("shardId", id());
    cmdBuilder.append("configdb", catalogFace().modelServer());
    cmdBuilder.appendBool("secondaryThrottle", secondaryThrottle);
    cmdBuilder.appendBool("waitForDelete", waitForDelete);
    cmdBuilder.append("maxTimeMS", maxTimeMS);
    const BSONObj cmd = cmdBuilder.obj();

    ScopedDbConnection donor(_shard.getConnString());
    const bool moved = donor->runCommand("admin", cmd, res);
    // The connection goes back whether the move was done or refused, since a refusal is an
    // ordinary reply here; fetchDataSize gives it back on success only.
    donor.done();

    if (moved)
        LOG(1) << "moveChunk result: " << res.toString();
    else
        log() << "moveChunk result: " << res.toString();

    // The donor may have committed part of the move even when it reports a
    // failure: the layout is read again either way.
    _manager->reload(true);
    return moved;
}

int Chunk::fetchDataSize() const {
    BSONObjBuilder cmd;
    cmd.append("datasize", getns());
    cmd.append("keyPattern", shardKey().key());
    cmd.append("min", _min);
    cmd.append("max", _max);
    // One above the current limit, so that a count stopped there still differs from a chunk of
    // exactly the limit: 67108864 gives 67108865.
    cmd.append("maxSize", MaxChunkSize.load(std::memory_order_relaxed) + 1);
    cmd.appendBool("estimate", true);

    ScopedDbConnection conn(_shard.getConnString());
    BSONObj result;
    // A refusal leaves the connection held, so that it is discarded.
    uassert(10169, "datasize failed!", conn->runCommand("admin", cmd.obj(), result));
    conn.done();
    return dataSizeFromReply(result);
}

// The mark in memory comes first and stays when the config write fails: that failure is logged,
// not thrown, so the chunk can read as jumbo while its document does not.
void Chunk::flagJumbo() const {
    _jumbo.store(true, std::memory_order_relaxed);

    const BSONObj query = BSONObjBuilder().append(ChunkType::name.name(), id()).obj();
    BSONObjBuilder update;
    {
        // The scope matters: the $set builder closes its subobject when destroyed, which must
        // happen before update.obj() finishes the document around it.
        BSONObjBuilder set(update.subobjStart("$set"));
        set.appendBool(ChunkType::jumbo.name(), true);
    }
    // Neither an upsert nor a multi-update: if the chunk's document is gone, no new one holding
    // little but the mark appears.
    const Status written = catalogFace().clusterUpdate(ChunkType::ConfigNS, query, update.obj(), false, false);
    if (!written.isOK())
        warning() << "couldn't set jumbo for chunk: " << id() << written.reason();
}

}  // namespace telvo
