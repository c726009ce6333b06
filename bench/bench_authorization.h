// The process's AuthorizationManager for the benchmarks that run commands:
// one over the in-memory store, enforcing nothing, installed on first use
// and kept for the life of the process, so that every benchmark of the
// program (in any order) finds the same one. Call from the benchmark's
// thread.
#pragma once

#include <memory>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"

namespace telvo {

inline AuthorizationManager& benchAuthorizationManager() {
    static AuthorizationManager* const manager = [] {
        auto* installed = new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>());
        setGlobalAuthorizationManager(installed);
        return installed;
    }();
    return *manager;
}

}  // namespace telvo
