#include "telvo/db/auth/authz_session_external_state.h"

#include "telvo/db/auth/authorization_manager_global.h"

namespace telvo {

AuthorizationManager& AuthzSessionExternalStateTelvod::getAuthorizationManager() const {
    return *getGlobalAuthorizationManager();
}

}  // namespace telvo
