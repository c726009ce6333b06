#include "telvo/s/shard/range_deleter_db_env.h"

#include <atomic>
#include <memory>
#include <optional>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

constexpr const char* kClientDescription = "RangeDeleter";
// How long a deletion waits for a majority of the replica set.
constexpr int kMajorityWaitLimitSeconds = 3600;
// A wait shorter than this is logged at debug level 1 only.
constexpr int kMajorityWaitLogSeconds = 30;

// Set once by the initializer, before the threads that read it start.
std::atomic<RangeDeleter*> rangeDeleter{nullptr};

// Gives the thread a client for the life of this object when it has none,
// and takes it away again, with the thread's earlier name; a client that
// was there before is left alone.
class TemporaryClient {
public:
    TemporaryClient() {
        if (currentClient())
            return;
        _earlierThreadName = getThreadName();
        Client::initThread(kClientDescription);
    }
    ~TemporaryClient() {
        if (_earlierThreadName)
            Client::detachThread(*_earlierThreadName);
    }
    TemporaryClient(const TemporaryClient&) = delete;
    TemporaryClient& operator=(const TemporaryClient&) = delete;

private:
    std::optional<std::string> _earlierThreadName;
};

// Waits until a majority has this thread's last operation; false, with the
// reason in *errMsg, after an hour or when the process shuts down first.
bool waitForMajority(std::string* errMsg) {
    const Timer elapsed;
    const OpTime lastOp = cc().getLastOp();
    while (!replicationFace().opReplicatedEnough(lastOp, "majority")) {
        if (elapsed.seconds() >= kMajorityWaitLimitSeconds) {
            *errMsg = "rangeDeleter timed out after " + std::to_string(elapsed.seconds()) + " seconds while waiting" +
                " for deletions to be replicated to majority nodes";
            return false;
        }
        if (inShutdown()) {
            *errMsg = "rangeDeleter stopped waiting for replication at shutdown";
            return false;
        }
        sleepsecs(1);
    }
    const int seconds = elapsed.seconds();
    LOG(seconds < kMajorityWaitLogSeconds ? 1 : 0) << "rangeDeleter took " << seconds << " seconds "
                                                   << " waiting for deletes to be replicated to majority nodes";
    return true;
}

}  // namespace

void RangeDeleterDBEnv::initThread() {
    if (!currentClient())
        Client::initThread(kClientDescription);
}

bool RangeDeleterDBEnv::deleteRange(StringData ns,
                                    const BSONObj& min,
                                    const BSONObj& max,
                                    const BSONObj& shardKeyPattern,
                                    bool secondaryThrottle,
                                    std::string* errMsg) {
    const TemporaryClient client;
    // The deletion is the shard's own work, whatever version the thread's
    // connection declared.
    const ShardedConnectionInfo::ForceVersionOk versionCheckBypass;
    const std::string nsText = ns.toString();
    const bool replicaSetMember = replicationFace().isReplicaSetMember();
    {
        Helpers::RemoveSaver saver("moveChunk", nsText, "post-cleanup");
        log() << "Deleter starting delete for: " << nsText << " from " << min.toString() << " -> "
              << max.toString() << ", with opId: " << cc().curop()->opNum();
        long long numDeleted = 0;
        try {
            numDeleted = Helpers::removeRangeUnlocked(KeyRange(nsText, min, max, shardKeyPattern), false,
                                                      replicaSetMember && secondaryThrottle,
                                                      serverGlobalParams.saveDeletedByMigration ? &saver : nullptr,
                                                      true, true);
        } catch (const DBException& e) {
            *errMsg = "Error encountered while deleting range: " + std::string("ns") + nsText + " from " +
                min.toString() + " -> " + max.toString() + ", cause by:" + causedBy(e);
            return false;
        }
        if (numDeleted < 0) {
            warning() << "collection or index dropped "
                      << "before data could be cleaned";
            return false;
        }
        log() << "rangeDeleter deleted " << numDeleted << " documents for " << nsText << " from " << min.toString()
              << " -> " << max.toString();
    }
    return !replicaSetMember || waitForMajority(errMsg);
}

void RangeDeleterDBEnv::getCursorIds(StringData ns, std::set<RangeDeleterCursorId>* cursorIds) {
    const std::string nsText = ns.toString();
    Client::ReadContext context(nsText);
    if (Collection* collection = context.ctx().db()->getCollection(nsText))
        collection->cursorCache()->getCursorIds(cursorIds);
}

RangeDeleter* getRangeDeleter() {
    return rangeDeleter.load(std::memory_order_acquire);
}

TELVO_INITIALIZER(RangeDeleterInit)(InitializerContext*) {
    rangeDeleter.store(new RangeDeleter(std::make_unique<RangeDeleterDBEnv>()), std::memory_order_release);
    return Status::OK();
}

}  // namespace telvo
