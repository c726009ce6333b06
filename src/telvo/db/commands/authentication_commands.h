// The commands that authenticate a connection and end its authentication:
// getnonce hands out a one-time random challenge, authenticate proves that
// the caller knows a user's password digest by answering it (challenge and
// response over MD5, mechanism "TELVODB-CR") and adds the user to the
// connection's AuthorizationSession, and logout removes the user of one
// database from it.
//
// The challenge is the connection's pending authentication session: bound
// to the connection that asked for it and good for one attempt. An attempt
// that gets past the check of its fields consumes it, whether it succeeds
// or not, and only the latest challenge of a connection is valid. The
// received key is compared with the expected one in constant time, and the
// key and nonce of a request show as "xxx" wherever the request is logged.
//
// One object of each class lives for the whole process (registered by
// name). getnonce draws from its random source under its own mutex, so it
// is safe from any connection thread; the sessions it touches belong to the
// calling connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "telvo/db/auth/role_name.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/foundation/status.h"

namespace telvo {

class SecureRandom;

// The mechanism name of challenge-response authentication.
inline constexpr StringData kChallengeResponseMechanismName = "TELVODB-CR";

// The challenge as the client sees it: lowercase hexadecimal digits without
// leading zeros or prefix (1 to 16 characters).
std::string nonceText(std::uint64_t nonce);

// The key that answers the challenge: the 32 lowercase hexadecimal digits
// of the MD5 digest of the nonce text, the user name (without database)
// and the user's stored password digest, back to back.
std::string expectedAuthenticationKey(StringData nonce, StringData user, StringData passwordDigest);

class CmdGetNonce final : public OpenLockFreeCommand {
public:
    CmdGetNonce();
    ~CmdGetNonce() override;

    void help(std::ostream& help) const override;
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl) override;

    // The next value of the random source, drawn under the mutex.
    std::uint64_t nextNonce();

private:
    std::mutex _randomMutex;
    const std::unique_ptr<SecureRandom> _random;
};

class CmdAuthenticate final : public OpenLockFreeCommand {
public:
    CmdAuthenticate();

    void help(std::ostream& help) const override;
    // Every top-level "key" and "nonce" value becomes "xxx".
    void redactForLogging(MutableDocument* cmdObj) override;
    // redactedCopy's answer, which the command's log line shows.
    BSONObj loggedCommand(StringData dbname, const BSONObj& cmdObj);
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl) override;

    // "TELVODB-CR" goes to authenticateChallengeResponse; every other
    // mechanism is BadValue "Unsupported mechanism: " and its name.
    Status authenticateWithMechanism(StringData mechanism, const UserName& user, const BSONObj& cmdObj);
    // Checks the answer to the connection's pending challenge and, when it
    // is right, adds the user to the connection's AuthorizationSession.
    Status authenticateChallengeResponse(const UserName& user, const BSONObj& cmdObj);

    // "TELVODB-CR" turns challenge-response off for every user but the
    // internal one; other names have no effect. Process-wide; for start-up.
    static void disableMechanism(StringData mechanism);
};

class CmdLogout final : public OpenLockFreeCommand {
public:
    CmdLogout();

    void help(std::ostream& help) const override;
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl) override;
};

}  // namespace telvo
