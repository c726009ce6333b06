/*
 * Forwards the questions that lower layers ask through ShardingFace to the process-wide
 * shardingState, to free functions of the same names, or to the calling thread's client. Two
 * answers take more work: the shard-host lookup may reload the registry, and the peer check walks
 * a session's users. The class has no fields of its own, so what callers on different threads
 * share lies behind it. A static initializer at the end installs the one instance.
 */
#include "telvo/s/shard/sharding_face_of_this_server.h"

#include <memory>

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shardkey.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/request_version_gate.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {

bool ShardingFaceOfThisServer::enabled() {
    return shardingState.enabled();
}

bool ShardingFaceOfThisServer::shardVersionOk(const std::string& ns,
                                              std::string& errmsg,
                                              ChunkVersion& received,
                                              ChunkVersion& wanted) {
    // The :: is needed: inside the class the plain name finds this member first, and the call
    // would recurse without end. The two other calls written this way need it too.
    return ::telvo::shardVersionOk(ns, errmsg, received, wanted);
}

bool ShardingFaceOfThisServer::handlePossibleShardedMessage(Message& request, DbResponse* result) {
    return ::telvo::handlePossibleShardedMessage(request, result);
}

ChunkVersion ShardingFaceOfThisServer::getVersion(const std::string& ns) {
    return shardingState.getVersion(ns);
}

CollectionShardingViewPtr ShardingFaceOfThisServer::getCollectionMetadata(const std::string& ns) {
    return shardingState.getCollectionMetadata(ns);
}

bool ShardingFaceOfThisServer::needsMetadataForConnection() {
    return shardingState.needsMetadataForConnection(std::string());
}

bool ShardingFaceOfThisServer::setShardName(const std::string& name) {
    return shardingState.setShardName(name);
}

ChunkVersion ShardingFaceOfThisServer::refreshMetadata(const std::string& ns, const ChunkVersion& requested) {
    ChunkVersion latest;
    // The interface hands back a version and no Status, so a caller learns whether the refresh
    // reached requested by comparing the two.
    const Status status = shardingState.refreshMetadataIfNeeded(ns, requested, &latest);
    (void)status;
    return latest;
}

bool ShardingFaceOfThisServer::inCriticalMigrateSection() {
    return shardingState.getInCriticalSection();
}

bool ShardingFaceOfThisServer::waitTillNotInCriticalSection(int seconds) {
    return shardingState.waitTillNotInCriticalSection(seconds);
}

bool ShardingFaceOfThisServer::isUniqueIndexCompatible(const BSONObj& shardKeyPattern,
                                                       const BSONObj& uniqueIndexPattern) {
    return ::telvo::isUniqueIndexCompatible(shardKeyPattern, uniqueIndexPattern);
}

bool ShardingFaceOfThisServer::isInternalPeer() {
    Client* client = currentClientOrNull();
    AuthorizationSession* session = client ? client->getAuthorizationSession() : nullptr;
    return session && sessionIsInternalPeer(*session);
}

bool ShardingFaceOfThisServer::isKnownShardHost(const HostAndPort& host) {
    if (!shardingState.enabled())
        return false;
    const std::string hostText = host.toString();
    // The registry in memory is tried first, so a host already in it costs no reload; an unknown
    // host costs one on each call.
    if (Shard::isShardHost(hostText))
        return true;
    try {
        Shard::reloadShardInfo();
    } catch (const DBException& e) {
        // A registry that cannot be read counts as "not known": the exception ends here.
        warning() << "could not read the cluster's shards to check " << hostText << causedBy(e.toString());
        return false;
    }
    return Shard::isShardHost(hostText);
}

void ShardingFaceOfThisServer::resetShardingState() {
    shardingState.resetShardingState();
}

bool ShardingFaceOfThisServer::sessionIsInternalPeer(const AuthorizationSession& session) {
    for (UserNameIterator names = session.getAuthenticatedUserNames(); names.more();) {
        const User* user = session.lookupUser(names.next());
        // A name without a User is skipped, so another user of the session can still qualify.
        if (!user)
            continue;
        // The internal action may come from a grant on any resource instead of on the cluster
        // itself; either one is enough.
        for (const ResourcePattern& pattern :
             {ResourcePattern::forClusterResource(), ResourcePattern::forAnyResource()}) {
            if (user->getActionsForResource(pattern).contains(ActionType::internal))
                return true;
        }
    }
    return false;
}

namespace {

// The initializer runs for its side effect. The face reads shardingState only when a method is
// called, so it may be registered before that object exists.
const bool shardingFaceRegistered = [] {
    setShardingFace(std::make_unique<ShardingFaceOfThisServer>());
    return true;
}();

}  // namespace
}  // namespace telvo
