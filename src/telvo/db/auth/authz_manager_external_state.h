// AuthzManagerExternalState: the storage of authorization data behind the
// AuthorizationManager (user documents, role documents, the schema-version
// document). The manager owns exactly one, given to its constructor and
// deleted with it. This holds what the manager's owner needs today: the
// virtual destructor; the document operations come with the rest of the
// authorization subsystem.
//
// Implementations guard their own state.
#pragma once

namespace telvo {

class AuthzManagerExternalState {
public:
    virtual ~AuthzManagerExternalState() = default;

protected:
    AuthzManagerExternalState() = default;

private:
    AuthzManagerExternalState(const AuthzManagerExternalState&) = delete;
    AuthzManagerExternalState& operator=(const AuthzManagerExternalState&) = delete;
};

}  // namespace telvo
