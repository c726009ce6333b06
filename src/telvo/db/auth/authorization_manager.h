// AuthorizationManager: the process's one object through which
// authorization data is read and written and through which connections get
// their users. This holds what start-up needs of it: the schema versions of
// the stored authorization data and the version the manager knows.
//
// One manager per process, installed through authorization_manager_global.h;
// it owns its storage of authorization data and deletes it with itself.
// The schema version is read by the threads that show it; it changes only
// when the manager rereads the stored data. Whether authorization is
// enabled is set at start-up, before connections are served, and read by
// every connection's privilege checks.
#pragma once

#include <atomic>
#include <memory>

#include "telvo/db/auth/authz_manager_external_state.h"

namespace telvo {

class AuthorizationManager {
public:
    static constexpr int schemaVersionUnknown = 0;  // not yet read; never stored
    static constexpr int schemaVersionLegacy = 1;
    static constexpr int schemaVersionUpgrading = 2;
    static constexpr int schemaVersionCurrent = 3;

    AuthorizationManager() = default;
    // Takes ownership of the storage of authorization data.
    explicit AuthorizationManager(std::unique_ptr<AuthzManagerExternalState> externalState)
        : _externalState(std::move(externalState)) {}

    AuthorizationManager(const AuthorizationManager&) = delete;
    AuthorizationManager& operator=(const AuthorizationManager&) = delete;

    // The schema version of the stored authorization data; 0 while unknown.
    int getAuthorizationVersion();

    // Whether the privilege checks of connections are enforced; false until
    // set.
    void setAuthEnabled(bool enabled) {
        _authEnabled.store(enabled, std::memory_order_relaxed);
    }
    bool isAuthEnabled() const {
        return _authEnabled.load(std::memory_order_relaxed);
    }

private:
    std::unique_ptr<AuthzManagerExternalState> _externalState;
    std::atomic<int> _cachedSchemaVersion{schemaVersionUnknown};
    std::atomic<bool> _authEnabled{false};
};

}  // namespace telvo
