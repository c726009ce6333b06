// The process's authorization manager for the benchmarks that run commands:
// one, enforcing nothing, installed on first use and kept.
#pragma once

#include <memory>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"

namespace telvo {

inline void ensureAuthorizationManager() {
    static const bool installed = [] {
        setGlobalAuthorizationManager(new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()));
        return true;
    }();
    (void)installed;
}

}  // namespace telvo
