#include "telvo/db/auth/authz_session_external_state.h"

#include <atomic>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

namespace {

bool enableLocalhostAuthBypass = true;

// Cleared by the first session that finds the exception in force.
std::atomic<bool> shouldLogLocalhostNote{true};

}  // namespace

TELVO_INITIALIZER_GENERAL(RegisterEnableLocalhostAuthBypassParameter, TELVO_NO_PREREQUISITES,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionParsing"))
(InitializerContext*) {
    new ExportedServerParameter<bool>(ServerParameterSet::getGlobal(), "enableLocalhostAuthBypass",
                                      &enableLocalhostAuthBypass, true, false);
    return Status::OK();
}

bool isLocalHostAddress(StringData host) {
    return host == "localhost" || host.startsWith("127.") || host == "::1" || host == "anonymous unix socket" ||
        host.startsWith("/");
}

bool isLocalHostConnection(const ClientBasic& client) {
    return client.hasRemote() && isLocalHostAddress(client.getRemote().host());
}

AuthorizationManager& AuthzSessionExternalState::getAuthorizationManager() const {
    return _authzManager ? *_authzManager : *getGlobalAuthorizationManager();
}

AuthzSessionExternalStateServerCommon::AuthzSessionExternalStateServerCommon(AuthorizationManager* authzManager)
    : AuthzSessionExternalState(authzManager), _allowLocalhost(enableLocalhostAuthBypass) {}

bool AuthzSessionExternalStateServerCommon::shouldIgnoreAuthChecks() const {
    return !getAuthorizationManager().isAuthEnabled();
}

bool AuthzSessionExternalStateServerCommon::connectionIsLocal() const {
    const ClientBasic* client = currentClientOrNull();
    return client && isLocalHostConnection(*client);
}

bool AuthzSessionExternalStateServerCommon::localhostExceptionInForce() const {
    return getAuthorizationManager().isAuthEnabled() && _allowLocalhost && !_userLookupFailed && connectionIsLocal();
}

void AuthzSessionExternalStateServerCommon::checkShouldAllowLocalhost() {
    if (!_allowLocalhost)
        return;
    // Locality first: a connection that is not local ends the exception
    // without asking the manager, which a process may run without.
    if (!connectionIsLocal()) {
        _allowLocalhost = false;
        return;
    }
    AuthorizationManager& manager = getAuthorizationManager();
    if (!manager.isAuthEnabled())
        return;
    // A failed lookup tells nothing about whether users exist: counting it
    // as "none" would open the exception on a server that has users.
    const StatusWith<bool> anyUsers = manager.findAnyUserDocument();
    _userLookupFailed = !anyUsers.isOK();
    if (_userLookupFailed) {
        error() << "Could not determine whether any user documents exist; the localhost exception is withheld: "
                << anyUsers.getStatus().toString();
        return;
    }
    _allowLocalhost = !anyUsers.getValue();
    if (_allowLocalhost && shouldLogLocalhostNote.exchange(false)) {
        log() << "note: no users configured in admin.system.users, allowing localhost access to create the "
                 "first user";
    }
}

bool AuthzSessionExternalStateTelvod::shouldIgnoreAuthChecks() const {
    return cc().isGod() || AuthzSessionExternalStateServerCommon::shouldIgnoreAuthChecks();
}

void AuthzSessionExternalStateTelvod::startRequest() {
    if (!localhostExceptionMayHold()) {
        markStartRequestIdle();
        return;
    }
    if (cc().lockState().threadState() == 0)
        checkShouldAllowLocalhost();
}

}  // namespace telvo
