// The "cleanupOrphaned" command: on a shard, deletes the documents of the
// first range at or after "startingFromKey" that belongs neither to the
// shard's chunks nor to its incoming (pending) ranges, and answers with
// "stoppedAtKey", where the next call goes on; no "stoppedAtKey" means that
// no orphaned range remains. One range per call, deleted at once through
// the range deleter on the command's thread. Admin only, without a
// dispatcher lock, on a primary; it needs the cleanupOrphaned action on the
// cluster. Keeps no state between calls.
#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/range_arithmetic.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_db_env.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace {

enum class OrphanCleanupStep {
    Finished,  // nothing left to do
    MoreToDo,  // one range was deleted; *stoppedAtKey is its upper bound
    Failed,    // *errMsg says why
};

// Deletes the next orphaned range of ns at or after startingFromKey (the
// lowest key when empty).
OrphanCleanupStep cleanupNextOrphanRange(const std::string& ns,
                                         const BSONObj& startingFromKey,
                                         bool secondaryThrottle,
                                         BSONObj* stoppedAtKey,
                                         std::string* errMsg) {
    BSONObj startingFrom = startingFromKey;
    NamespaceKeyRange orphanRange;
    orphanRange.ns = ns;
    {
        ShardMetadataPtr metadata = shardingState.getCollectionMetadata(ns);
        if (!metadata || metadata->getKeyPattern().isEmpty()) {
            warning() << "skipping orphaned data cleanup for " << ns << ", collection is not sharded";
            return OrphanCleanupStep::Finished;
        }
        orphanRange.keyPattern = metadata->getKeyPattern().getOwned();

        if (startingFrom.isEmpty()) {
            startingFrom = metadata->getMinKeyDocument();
        } else if (!metadata->isValidKey(startingFrom)) {
            *errMsg = "could not cleanup orphaned data, start key " + startingFrom.toString() +
                " does not match shard key pattern " + orphanRange.keyPattern.toString();
            warning() << *errMsg;
            return OrphanCleanupStep::Failed;
        }

        if (!metadata->findNextOrphanRange(startingFrom, &orphanRange)) {
            LOG(1) << "orphaned data cleanup requested for " << ns << " starting from " << startingFrom.toString()
                   << ", no orphan ranges remain";
            return OrphanCleanupStep::Finished;
        }
        *stoppedAtKey = orphanRange.maxKey.getOwned();
        // The metadata is released before the deletion starts.
    }

    LOG(1) << "orphaned data cleanup requested for " << ns << " starting from " << startingFrom.toString()
           << ", removing next orphan range"
           << " [" << orphanRange.minKey.toString() << "," << orphanRange.maxKey.toString() << ")";

    if (!getRangeDeleter()->deleteNow(ns, orphanRange.minKey, orphanRange.maxKey, orphanRange.keyPattern,
                                      secondaryThrottle, errMsg)) {
        warning() << *errMsg;
        return OrphanCleanupStep::Failed;
    }
    return OrphanCleanupStep::MoreToDo;
}

const BSONField<std::string> nsField("cleanupOrphaned");
const BSONField<BSONObj> startingFromKeyField("startingFromKey");
const BSONField<bool> secondaryThrottleField("secondaryThrottle");
const BSONField<BSONObj> stoppedAtKeyField("stoppedAtKey");

class CleanupOrphanedCommand final : public Command {
public:
    CleanupOrphanedCommand() : Command("cleanupOrphaned", {.lock = LockType::kNone, .adminOnly = true}) {}

    Status checkAuthForCommand(ClientBasic* client, const std::string&, const BSONObj&) override {
        if (!client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
                ResourcePattern::forClusterResource(), ActionType::cleanupOrphaned))
            return Status(ErrorCode::Unauthorized, "Not authorized for cleanupOrphaned command.");
        return Status::OK();
    }

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        std::string ns;
        if (FieldParser::extract(cmdObj, nsField, &ns, &errmsg) == FieldParser::FieldInvalid)
            return false;
        if (ns.empty()) {
            errmsg = "no collection name specified";
            return false;
        }

        BSONObj startingFromKey;
        if (FieldParser::extract(cmdObj, startingFromKeyField, &startingFromKey, &errmsg) ==
            FieldParser::FieldInvalid)
            return false;

        bool secondaryThrottle = true;
        if (FieldParser::extract(cmdObj, secondaryThrottleField, &secondaryThrottle, &errmsg) ==
            FieldParser::FieldInvalid)
            return false;

        ChunkVersion shardVersion;
        const Status refreshed = shardingState.refreshMetadataNow(ns, &shardVersion);
        if (!refreshed.isOK()) {
            if (refreshed.code() == ErrorCode::RemoteChangeDetected) {
                warning() << "orphaned cleanup needs to be retried, "
                          << "collection metadata at shard version " << shardVersion.toString()
                          << " changed during reload";
                result.append(stoppedAtKeyField.name(), startingFromKey);
                return true;
            }
            errmsg = "failed to refresh shard metadata: " + refreshed.reason();
            return false;
        }

        BSONObj stoppedAtKey;
        switch (cleanupNextOrphanRange(ns, startingFromKey, secondaryThrottle, &stoppedAtKey, &errmsg)) {
            case OrphanCleanupStep::Failed:
                return false;
            case OrphanCleanupStep::MoreToDo:
                result.append(stoppedAtKeyField.name(), stoppedAtKey);
                return true;
            case OrphanCleanupStep::Finished:
                break;
        }
        return true;
    }
};

}  // namespace

TELVO_INITIALIZER(RegisterCleanupOrphanedCommand)(InitializerContext*) {
    // Registers itself; never destroyed.
    new CleanupOrphanedCommand();
    return Status::OK();
}

}  // namespace telvo
