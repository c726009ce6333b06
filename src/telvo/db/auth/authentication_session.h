// AuthenticationSession: the state of one authentication conversation of a
// connection, owned by the connection's client record and deleted through
// this base. TelvoAuthenticationSession is the challenge-response
// conversation (type 0): the nonce the getnonce command handed out, which
// the authenticate command must see again. Used by the connection's own
// thread only.
#pragma once

#include <cstdint>

namespace telvo {

class AuthenticationSession {
public:
    enum SessionType {
        SESSION_TYPE_TELVO = 0,
    };

    AuthenticationSession(const AuthenticationSession&) = delete;
    AuthenticationSession& operator=(const AuthenticationSession&) = delete;
    virtual ~AuthenticationSession() = default;

    int getType() const {
        return _sessionType;
    }

protected:
    explicit AuthenticationSession(int sessionType) : _sessionType(sessionType) {}

private:
    const int _sessionType;
};

class TelvoAuthenticationSession : public AuthenticationSession {
public:
    explicit TelvoAuthenticationSession(uint64_t nonce) : AuthenticationSession(SESSION_TYPE_TELVO), _nonce(nonce) {}
    ~TelvoAuthenticationSession() override = default;

    uint64_t getNonce() const {
        return _nonce;
    }

private:
    const uint64_t _nonce;
};

}  // namespace telvo
