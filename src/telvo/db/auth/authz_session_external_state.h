// AuthzSessionExternalState: a connection's authorization policy as its
// AuthorizationSession sees it: the AuthorizationManager it works with, and
// the per-request hook. AuthzSessionExternalStateTelvod is the server's
// policy, the one every client record gets; it works with the process's
// installed manager.
//
// The state is owned by its session and used by the session's thread; the
// manager is the process's and is not owned.
#pragma once

namespace telvo {

class AuthorizationManager;

class AuthzSessionExternalState {
public:
    AuthzSessionExternalState() = default;
    AuthzSessionExternalState(const AuthzSessionExternalState&) = delete;
    AuthzSessionExternalState& operator=(const AuthzSessionExternalState&) = delete;
    virtual ~AuthzSessionExternalState() = default;

    virtual AuthorizationManager& getAuthorizationManager() const = 0;

    // Called at the start of every request of the connection.
    virtual void startRequest() = 0;

    // Whether the current operation may skip its privilege checks.
    virtual bool shouldIgnoreAuthChecks() const = 0;
};

class AuthzSessionExternalStateTelvod : public AuthzSessionExternalState {
public:
    // The process's manager, looked up when it is asked for: a session may
    // be made on a thread that starts before the manager is installed, as
    // long as it is not used until then (fatal assertion 16842).
    AuthorizationManager& getAuthorizationManager() const override;

    void startRequest() override {}

    // While the thread's client runs with internal rights, or while the
    // process's manager does not enforce authorization. The thread must
    // have a client record.
    bool shouldIgnoreAuthChecks() const override;
};

}  // namespace telvo
