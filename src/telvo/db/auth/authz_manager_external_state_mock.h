// AuthzManagerExternalStateMock: authorization storage kept in process
// memory, reading and writing no data file. The maintenance tool installs
// its process's AuthorizationManager over one, so that every client record
// finds a manager while the tool never touches the authorization
// collections of the directory it examines.
//
// Owned by the manager it is given to. Used from one thread at a time.
#pragma once

#include "telvo/db/auth/authz_manager_external_state.h"

namespace telvo {

class AuthzManagerExternalStateMock : public AuthzManagerExternalState {
public:
    AuthzManagerExternalStateMock() = default;
    ~AuthzManagerExternalStateMock() override = default;
};

}  // namespace telvo
