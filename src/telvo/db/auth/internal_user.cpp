/*
 * Builds the internal user at start-up, gives it its privileges and publishes it through a global
 * record.
 */
#include "telvo/db/auth/internal_user.h"

#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

InternalSecurity internalSecurity;

TELVO_INITIALIZER_GENERAL(SetupInternalSecurityUser, TELVO_NO_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    User* user = new User(UserName(kInternalUserName, kInternalUserDb));
    user->incrementRefCount();
    PrivilegeVector privileges;
    addPrivilegeAllActionsOnAnyResource(&privileges);
    user->addPrivileges(privileges);
    // Published last, so the record never points at a user that still lacks its privileges.
    internalSecurity.user = user;
    return Status::OK();
}

}  // namespace telvo
