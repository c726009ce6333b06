// The process's authorization manager for benchmarks that run commands
// through the dispatcher, which checks authorization: one manager over the
// mock external state, installed once per process on first use.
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
