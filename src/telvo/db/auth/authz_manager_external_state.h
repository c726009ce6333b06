// AuthzManagerExternalState: the storage of authorization data behind the
// AuthorizationManager (user documents, role documents, the schema-version
// document). The manager owns exactly one, given to its constructor and
// deleted with it. The interface is the virtual destructor through which
// the manager deletes it; an implementation adds the document operations
// that its callers need.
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
