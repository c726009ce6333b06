// AuthzSessionExternalState: a connection's authorization policy as its
// AuthorizationSession sees it: the AuthorizationManager it works with,
// whether the current operation skips its privilege checks, whether the
// localhost exception is in force, and the per-request hook.
//
// AuthzSessionExternalStateServerCommon holds the localhost exception:
// while authorization is enabled and no user document exists, a connection
// from the local host may create the first user in "admin" and run the
// commands that need no privilege. It never waives other checks. The
// exception ends for the connection for good once a user document exists
// or the connection is not local; it is off altogether when the start-up
// parameter "enableLocalhostAuthBypass" is false.
//
// AuthzSessionExternalStateTelvod is the server's policy, the one every
// client record gets: internal rights skip every check.
//
// A state is owned by its session and used by the session's thread; the
// manager is not owned and must outlive it.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

class AuthorizationManager;
class ClientBasic;

// "localhost", "::1", "anonymous unix socket", and texts beginning with
// "127." or "/".
bool isLocalHostAddress(StringData host);
// The client has a remote peer on a local address.
bool isLocalHostConnection(const ClientBasic& client);

class AuthzSessionExternalState {
public:
    AuthzSessionExternalState(const AuthzSessionExternalState&) = delete;
    AuthzSessionExternalState& operator=(const AuthzSessionExternalState&) = delete;
    virtual ~AuthzSessionExternalState() = default;

    AuthorizationManager& getAuthorizationManager() const;

    // Whether the current operation may skip its privilege checks.
    virtual bool shouldIgnoreAuthChecks() const = 0;
    // Whether the localhost exception grants this connection the creation
    // of the first user.
    virtual bool localhostExceptionInForce() const {
        return false;
    }
    // Called at the start of every request of the connection, until the
    // policy marks it idle.
    virtual void startRequest() = 0;
    // The policy's startRequest has nothing left to do for the life of the
    // connection: the session no longer calls it.
    bool startRequestIsIdle() const {
        return _startRequestIdle;
    }

protected:
    // Null: the process's installed manager, looked up when asked for, so
    // that a state may be made before the manager is installed as long as
    // it is not used until then (fatal assertion 16842).
    explicit AuthzSessionExternalState(AuthorizationManager* authzManager) : _authzManager(authzManager) {}
    // Called by startRequest once it will never again have work; for good.
    void markStartRequestIdle() {
        _startRequestIdle = true;
    }

private:
    AuthorizationManager* const _authzManager;
    bool _startRequestIdle = false;
};

class AuthzSessionExternalStateServerCommon : public AuthzSessionExternalState {
public:
    // True while authorization is not enabled.
    bool shouldIgnoreAuthChecks() const override;
    bool localhostExceptionInForce() const override;

protected:
    explicit AuthzSessionExternalStateServerCommon(AuthorizationManager* authzManager);

    // Re-evaluates the exception: it ends when the connection is not local
    // or a user document exists; when the lookup fails it is withheld for
    // this request and evaluated again at the next.
    void checkShouldAllowLocalhost();
    // False once the exception has ended for this connection for good, when
    // checkShouldAllowLocalhost has nothing left to evaluate.
    bool localhostExceptionMayHold() const {
        return _allowLocalhost;
    }
    // Whether the current client's connection comes from the local host.
    virtual bool connectionIsLocal() const;

private:
    bool _allowLocalhost;
    // The last evaluation could not tell whether a user document exists.
    bool _userLookupFailed = false;
};

class AuthzSessionExternalStateTelvod : public AuthzSessionExternalStateServerCommon {
public:
    explicit AuthzSessionExternalStateTelvod(AuthorizationManager* authzManager = nullptr)
        : AuthzSessionExternalStateServerCommon(authzManager) {}

    // While the thread's client runs with internal rights, or while
    // authorization is not enabled. The thread must have a client record.
    bool shouldIgnoreAuthChecks() const override;
    // Re-evaluates the localhost exception unless the thread holds a lock;
    // idle once the exception has ended for the connection.
    void startRequest() override;
};

}  // namespace telvo
