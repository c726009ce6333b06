// AuthenticationSession: the state of one authentication conversation of a
// connection, owned by the connection's client record and deleted through
// this base. Used by the connection's own thread only.
#pragma once

namespace telvo {

class AuthenticationSession {
public:
    AuthenticationSession() = default;
    AuthenticationSession(const AuthenticationSession&) = delete;
    AuthenticationSession& operator=(const AuthenticationSession&) = delete;
    virtual ~AuthenticationSession() = default;
};

}  // namespace telvo
