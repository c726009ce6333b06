// The drop of a sharded collection across its shards.

#include <map>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/dist_lock_try.h"
#include "telvo/s/routing/distributed_lock_face.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_version.h"

namespace telvo {

namespace {

// The failed shards' drop replies, by connection-string text, as one
// message.
std::string dropFailureText(const std::map<std::string, BSONObj>& failedDrops) {
    StringBuilder text;
    text << "Dropping collection failed on the following hosts: ";
    bool first = true;
    for (const auto& [connString, reply] : failedDrops) {
        // A separator goes before each entry but the first, and the map's key order sorts the
        // hosts: replies kept for h:1 and h:2 give "h:1: {...}, h:2: {...}".
        if (!first)
            text << ", ";
        first = false;
        text << connString << ": " << reply.toString();
    }
    return text.str();
}

}  // namespace

void ChunkManager::drop(ChunkManagerPtr me) const {
    (void)me;  // holds this manager until the drop returns
    // Held to the end, so a second drop through this manager waits here instead of finding the
    // distributed lock taken and failing with 13331. As the first local it is destroyed last,
    // after dropLock has let the distributed lock go; me, a parameter, outlives both.
    mutex::Guard lk(_mutex);

    CatalogFace& catalog = catalogFace();
    catalog.logChange("dropCollection.start", _ns, BSONObj());

    // The lock object outlives the holder, which releases through it.
    const ConnectionString configServers(catalog.modelServer(), ConnectionString::SYNC);
    const std::unique_ptr<DistributedLockFace> nsLock = catalog.makeDistributedLock(configServers, _ns, 0, false);
    std::unique_ptr<DistLockTry> dropLock;
    try {
        dropLock = std::make_unique<DistLockTry>(nsLock.get(), "drop");
    } catch (const LockException& e) {
        uassertFailed(14022, "Error locking distributed lock for chunk drop." + causedBy(e));
    }
    uassert(13331, "collection's metadata is undergoing changes. Please try again.", dropLock->got());
    // From here on a throw unwinds dropLock, which releases the lock it got.
    uassert(10174, "config servers not all up", catalog.allUp());

    LOG(1) << "ChunkManager::drop : " << _ns;

    // Chunks on s0, s1 and s0 give the set {s0, s1}, so a shard is asked once however many chunks
    // it holds.
    ShardSet seen;
    for (const auto& entry : _chunkMap)
        seen.insert(entry.second->getShard());

    LOG(1) << "ChunkManager::drop : " << _ns << "\t all locked";

    // Refusals are gathered, not thrown at once, so that the shards after a refusing one are still
    // asked and one message names them all.
    std::map<std::string, BSONObj> failedDrops;
    for (const Shard& shard : seen) {
        ScopedDbConnection conn(shard.getConnString(), 0);
        BSONObj reply;
        if (!conn->dropCollection(_ns, &reply))
            failedDrops[shard.getConnString()] = reply.getOwned();
        conn.done();
    }
    // Thrown before the chunk documents are deleted, so config.chunks still says where the
    // collection lies.
    if (!failedDrops.empty())
        uassertFailed(16338, dropFailureText(failedDrops));

    LOG(1) << "ChunkManager::drop : " << _ns << "\t removed shard data";

    const Status chunksDeleted =
        catalog.clusterDelete(ChunkType::ConfigNS, BSONObjBuilder().append(ChunkType::ns.name(), _ns).obj(), 0);
    if (!chunksDeleted.isOK())
        uassertFailed(17001, "could not drop chunks for " + _ns + ": " + chunksDeleted.reason());

    LOG(1) << "ChunkManager::drop : " << _ns << "\t removed chunk data";

    // The loop ends at the first refusal: shards later in the set are then not reset, though the
    // chunk documents are already gone.
    for (const Shard& shard : seen) {
        ScopedDbConnection conn(shard.getConnString(), 0);
        BSONObj reply;
        if (!sendShardVersion(conn.connection(), _ns, ChunkVersion(0, 0, OID()), nullptr, true, reply))
            throw UserException(8071, "cleaning up after drop failed: " + reply.toString());
        conn->simpleCommand("admin", nullptr, "unsetSharding");
        conn.done();
    }

    LOG(1) << "ChunkManager::drop : " << _ns << "\t DONE";

    // Logged on full success only; a failed drop leaves just the start entry.
    catalog.logChange("dropCollection", _ns, BSONObj());
}

}  // namespace telvo
