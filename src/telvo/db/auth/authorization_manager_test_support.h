// ScopedGlobalAuthorizationManager: a manager installed as the process's
// for the lifetime of the object, with authorization enabled or not;
// cleared at its end. For tests only; none may be installed before.
#pragma once

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"

namespace telvo::unittest {

class ScopedGlobalAuthorizationManager {
public:
    explicit ScopedGlobalAuthorizationManager(bool authEnabled) {
        _manager.setAuthEnabled(authEnabled);
        setGlobalAuthorizationManager(&_manager);
    }
    ScopedGlobalAuthorizationManager(const ScopedGlobalAuthorizationManager&) = delete;
    ScopedGlobalAuthorizationManager& operator=(const ScopedGlobalAuthorizationManager&) = delete;
    ~ScopedGlobalAuthorizationManager() {
        clearGlobalAuthorizationManager();
    }

    AuthorizationManager& manager() {
        return _manager;
    }

private:
    AuthorizationManager _manager;
};

}  // namespace telvo::unittest
