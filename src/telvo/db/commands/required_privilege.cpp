/*
 * Asks the session about one action at a time, by the cluster check for a cluster resource and by
 * the namespace check with its target otherwise, and returns false at the first action that is not
 * granted.
 */
#include "telvo/db/commands/required_privilege.h"

#include "telvo/db/auth/authorization_session.h"

namespace telvo {

bool isAuthorizedForPrivileges(const AuthorizationSession& session, const std::vector<Privilege>& privileges) {
    for (const Privilege& privilege : privileges) {
        for (const std::string& action : privilege.actions) {
            const bool granted = privilege.resource.kind() == ResourcePattern::Kind::kCluster
                                     ? session.isAuthorizedForActionsOnCluster(action)
                                     : session.isAuthorizedForActionsOnNamespace(privilege.resource.target(), action);
            if (!granted)
                return false;
        }
    }
    return true;
}

}  // namespace telvo
