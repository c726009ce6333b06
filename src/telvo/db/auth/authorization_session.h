// AuthorizationSession: the per-connection authorization state, created with
// the connection's client record and deleted with it. It owns its external
// state, through which it reaches the process's AuthorizationManager.
//
// A session is used by its connection's thread only.
#pragma once

#include <memory>

#include "telvo/db/auth/authz_session_external_state.h"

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

private:
    const std::unique_ptr<AuthzSessionExternalState> _externalState;
};

}  // namespace telvo
