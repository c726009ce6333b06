#include "telvo/db/auth/authorization_session.h"

#include <utility>

namespace telvo {

AuthorizationSession::AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState)
    : _externalState(std::move(externalState)) {}

AuthorizationSession::~AuthorizationSession() = default;

AuthorizationManager& AuthorizationSession::getAuthorizationManager() const {
    return _externalState->getAuthorizationManager();
}

void AuthorizationSession::startRequest() {
    _externalState->startRequest();
}

bool AuthorizationSession::isAuthorizedForActionsOnNamespace(StringData ns, StringData action) const {
    (void)ns;
    (void)action;
    return _externalState->shouldIgnoreAuthChecks();
}

}  // namespace telvo
