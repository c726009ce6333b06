/*
 * Decides from the users authenticated on a session whether its connection is an internal peer,
 * and installs that policy in the MergeCursorsPolicy slot during static initialisation.
 */
#include "telvo/s/merge_cursors_policy_d.h"

#include <memory>

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/operation/client.h"

namespace telvo {

bool MergeCursorsPolicyOfThisServer::isInternalPeer() {
    Client* client = currentClientOrNull();
    AuthorizationSession* session = client ? client->getAuthorizationSession() : nullptr;
    return session && sessionIsInternalPeer(*session);
}

bool MergeCursorsPolicyOfThisServer::isKnownShardHost(const HostAndPort&) {
    return false;
}

bool MergeCursorsPolicyOfThisServer::sessionIsInternalPeer(const AuthorizationSession& session) {
    for (UserNameIterator names = session.getAuthenticatedUserNames(); names.more();) {
        const User* user = session.lookupUser(names.next());
        // A name with no user behind it is passed over, not taken as the answer: a later user may
        // still qualify.
        if (!user)
            continue;
        // A grant on either resource is enough.
        for (const ResourcePattern& pattern :
             {ResourcePattern::forClusterResource(), ResourcePattern::forAnyResource()}) {
            if (user->getActionsForResource(pattern).contains(ActionType::internal))
                return true;
        }
    }
    return false;
}

namespace {

// The constant only gives the registration an initialiser to run in.
const bool mergeCursorsPolicyRegistered = [] {
    hookSlot<MergeCursorsPolicy>().set(std::make_unique<MergeCursorsPolicyOfThisServer>());
    return true;
}();

}  // namespace
}  // namespace telvo
