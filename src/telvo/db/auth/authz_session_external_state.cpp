#include "telvo/db/auth/authz_session_external_state.h"

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/operation/client.h"

namespace telvo {

AuthorizationManager& AuthzSessionExternalStateTelvod::getAuthorizationManager() const {
    return *getGlobalAuthorizationManager();
}

bool AuthzSessionExternalStateTelvod::shouldIgnoreAuthChecks() const {
    return cc().isGod() || !getAuthorizationManager().isAuthEnabled();
}

}  // namespace telvo
