// Commands check authorization through the process's manager: one,
// enforcing nothing, installed on first use by whichever benchmark needs it
// first, and kept for the process.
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
