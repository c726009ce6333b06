// The client record a benchmark's thread needs to take locks, for the length
// of one benchmark run: made on construction unless the thread has one, and
// released on destruction, so that the next benchmark in the same process
// (in any order) finds the thread as it was. Also here: the process's
// authorization manager that commands check through.
#pragma once

#include <memory>
#include <string>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"

#include "telvo/db/operation/client.h"
#include "telvo/foundation/thread_name.h"

namespace telvo {

class BenchClient {
public:
    explicit BenchClient(const char* description) {
        if (hasCurrentClient())
            return;
        _earlierThreadName = getThreadName();
        Client::initThread(description);
        _made = true;
    }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;
    ~BenchClient() {
        if (_made)
            Client::detachThread(_earlierThreadName);
    }

private:
    std::string _earlierThreadName;
    bool _made = false;
};

// Commands check authorization through the process's manager: one,
// enforcing nothing, installed on first use and kept.
inline void ensureBenchAuthorizationManager() {
    static const bool installed = [] {
        setGlobalAuthorizationManager(new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()));
        return true;
    }();
    (void)installed;
}

}  // namespace telvo
