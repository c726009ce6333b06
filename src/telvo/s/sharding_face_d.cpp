/*
 * Answers the server's sharding questions by passing them to the process's ShardingState and to
 * the free shard-version check, and judges internal peers by the privileges of the users
 * authenticated on the connection. A static initializer installs the object as the process's
 * sharding face before main runs.
 */
#include "telvo/s/sharding_face_d.h"

#include <memory>

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/operation/client.h"
#include "telvo/s/d_state.h"

namespace telvo {

bool ShardingFaceOfThisServer::enabled() {
    return shardingState().enabled();
}

bool ShardingFaceOfThisServer::shardVersionOk(const std::string& ns,
                                              std::string& errmsg,
                                              ChunkVersion& received,
                                              ChunkVersion& wanted) {
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::telvo::shardVersionOk(ns, errmsg, received, wanted);
}

bool ShardingFaceOfThisServer::isInternalPeer() {
    Client* client = currentClientOrNull();
    // A thread without a client, or a client without a session, is no peer.
    AuthorizationSession* session = client ? client->getAuthorizationSession() : nullptr;
    return session && sessionIsInternalPeer(*session);
}

bool ShardingFaceOfThisServer::isKnownShardHost(const HostAndPort&) {
    return false;
}

void ShardingFaceOfThisServer::resetShardingState() {
    shardingState().reset();
}

bool ShardingFaceOfThisServer::sessionIsInternalPeer(const AuthorizationSession& session) {
    for (UserNameIterator names = session.getAuthenticatedUserNames(); names.more();) {
        const User* user = session.lookupUser(names.next());
        if (!user)
            continue;
        // The action may have been granted on the cluster or on any resource, so either pattern is
        // enough.
        for (const ResourcePattern& pattern :
             {ResourcePattern::forClusterResource(), ResourcePattern::forAnyResource()}) {
            if (user->getActionsForResource(pattern).contains(ActionType::internal))
                return true;
        }
    }
    return false;
}

namespace {

const bool shardingFaceRegistered = [] {
    setShardingFace(std::make_unique<ShardingFaceOfThisServer>());
    return true;
}();

}  // namespace
}  // namespace telvo
