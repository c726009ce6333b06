// AuthorizationSession: the per-connection authorization state, created with
// the connection's client record and deleted with it. It owns its external
// state, through which it reaches the process's AuthorizationManager.
//
// A session is used by its connection's thread only.
#pragma once

#include <memory>

#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class AuthorizationSession {
public:
    explicit AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState);
    AuthorizationSession(const AuthorizationSession&) = delete;
    AuthorizationSession& operator=(const AuthorizationSession&) = delete;
    ~AuthorizationSession();

    AuthorizationManager& getAuthorizationManager() const;

    // The per-request hook of the request dispatcher.
    void startRequest();

    // Whether the connection may perform the action (by its name, such as
    // "killCursors") on the namespace. The session holds no users or roles:
    // an operation is granted only when the external state waives its
    // checks, and everything else is refused.
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) const;

private:
    const std::unique_ptr<AuthzSessionExternalState> _externalState;
};

}  // namespace telvo
