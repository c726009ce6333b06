#include "telvo/db/auth/authorization_session.h"

#include <utility>

#include "telvo/db/auth/authentication_session.h"
#include "telvo/db/operation/client.h"

namespace telvo {

namespace {

// The sessions of every client record (Client::initThread): a new session
// over the server's policy, AuthzSessionExternalStateTelvod. Registered
// beside the session's code, so that any program that can make a session
// also deletes it.
class ClientSessionsOfThisServer final : public ClientSessionHooks {
public:
    AuthorizationSession* newAuthorizationSession() override {
        return new AuthorizationSession(std::make_unique<AuthzSessionExternalStateTelvod>());
    }
    void deleteSession(AuthorizationSession* session) override {
        delete session;
    }
    void deleteSession(AuthenticationSession* session) override {
        delete session;
    }
};

ClientSessionsOfThisServer clientSessions;

const bool clientSessionsRegistered = [] {
    setClientSessionHooks(&clientSessions);
    return true;
}();

}  // namespace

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
