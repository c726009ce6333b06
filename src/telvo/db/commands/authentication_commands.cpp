#include "telvo/db/commands/authentication_commands.h"

#include <atomic>
#include <cstddef>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/authentication_session.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/constant_time_equals.h"
#include "telvo/foundation/md5.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// The pauses before a refusal answers: they slow down a client that probes
// with malformed or unchallenged attempts.
constexpr long long kMissingFieldDelayMillis = 10;
constexpr long long kNoChallengeDelayMillis = 30;

constexpr StringData kRedactedAuthenticationValue = "xxx";

std::atomic<bool> challengeResponseDisabled{false};

bool isInternalUserName(const UserName& user) {
    return user == UserName(kInternalUserName, kInternalUserDb);
}

}  // namespace

std::string nonceText(std::uint64_t nonce) {
    // Lower-case hex without leading zeros, as printf's "%llx" writes it.
    char text[16];
    char* start = text + sizeof(text);
    do {
        *--start = "0123456789abcdef"[nonce & 0xf];
        nonce >>= 4;
    } while (nonce != 0);
    return std::string(start, text + sizeof(text));
}

std::string expectedAuthenticationKey(StringData nonce, StringData user, StringData passwordDigest) {
    return md5HexOfParts({nonce, user, passwordDigest});
}

CmdGetNonce::CmdGetNonce() : OpenLockFreeCommand("getnonce"), _random(SecureRandom::create()) {
    // The base redaction, which hides nothing of its own.
    declareRedactionCoveredByCommonSecrets();
}

CmdGetNonce::~CmdGetNonce() = default;

void CmdGetNonce::help(std::ostream& help) const {
    help << "internal";
}

std::uint64_t CmdGetNonce::nextNonce() {
    std::lock_guard<std::mutex> lock(_randomMutex);
    return static_cast<std::uint64_t>(_random->nextInt64());
}

bool CmdGetNonce::run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) {
    const std::uint64_t nonce = nextNonce();
    result.append("nonce", nonceText(nonce));
    // Replacing the pending session deletes an earlier one: only the latest
    // challenge of a connection can be answered.
    cc().resetAuthenticationSession(new TelvoAuthenticationSession(nonce));
    return true;
}

CmdAuthenticate::CmdAuthenticate() : OpenLockFreeCommand("authenticate") {
    // A command named "authenticate" by its first field has every top-level
    // key and nonce hidden by the redaction of every command already, as
    // "xxx", so that redactForLogging changes nothing in its copy.
    declareRedactionCoveredByCommonSecrets();
}

void CmdAuthenticate::help(std::ostream& help) const {
    help << "internal";
}

void CmdAuthenticate::redactForLogging(MutableDocument* cmdObj) {
    for (Element e = cmdObj->root().leftChild(); e.ok(); e = e.rightSibling()) {
        const StringData field = e.getFieldName();
        if (field != "key" && field != "nonce")
            continue;
        // A value hidden already stays as it is, which leaves the copy's
        // bytes as they would be after the change.
        const BSONElement value = e.getValue();
        if (value.type() == String &&
            StringData(value.valuestr(), value.valuestrsize() - 1) == kRedactedAuthenticationValue)
            continue;
        (void)e.setValueString(kRedactedAuthenticationValue);
    }
}

BSONObj CmdAuthenticate::loggedCommand(StringData dbname, const BSONObj& cmdObj) {
    return redactedCopy(dbname, cmdObj);
}

bool CmdAuthenticate::run(const std::string& dbname, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result,
                          bool) {
    {
        // The line's text is made in one buffer, the command's text
        // included, and handed to the log stream whole. Should the command's
        // text fail, the line holds what precedes it, as a line streamed
        // bit by bit would.
        StringBuilder line;
        line << " authenticate db: " << StringData(dbname) << " ";
        const int beforeCommand = line.len();
        try {
            loggedCommand(dbname, cmdObj).toString(line);
        } catch (...) {
            log() << line.str().substr(0, static_cast<std::size_t>(beforeCommand));
            throw;
        }
        log() << line.str();
    }

    const UserName user(cmdObj.getField("user").str(), dbname);
    std::string mechanism = cmdObj.getField("mechanism").str();
    if (mechanism.empty())
        mechanism = kChallengeResponseMechanismName.toString();

    Status status = authenticateWithMechanism(mechanism, user, cmdObj);
    auditAuthentication(&cc(), mechanism, user, status.code());
    if (!status.isOK()) {
        log() << "Failed to authenticate " << user.getFullName() << " with mechanism " << mechanism << ": "
              << status.toString();
        // The reason stays in the log: a client learns only that it failed.
        if (status.code() == ErrorCode::AuthenticationFailed)
            status = Status(ErrorCode::AuthenticationFailed, "auth failed");
        appendCommandStatus(result, status);
        return false;
    }
    result.append("dbname", user.getDB());
    result.append("user", user.getUser());
    return true;
}

Status CmdAuthenticate::authenticateWithMechanism(StringData mechanism, const UserName& user, const BSONObj& cmdObj) {
    if (mechanism == kChallengeResponseMechanismName)
        return authenticateChallengeResponse(user, cmdObj);
    return Status(ErrorCode::BadValue, "Unsupported mechanism: " + mechanism.toString());
}

Status CmdAuthenticate::authenticateChallengeResponse(const UserName& user, const BSONObj& cmdObj) {
    if (isInternalUserName(user) &&
        serverGlobalParams.clusterAuthMode.load() == ServerGlobalParams::ClusterAuthMode_x509)
        return Status(ErrorCode::AuthenticationFailed,
                      "Mechanism x509 is required for internal cluster authentication");
    if (challengeResponseDisabled.load() && !isInternalUserName(user))
        return Status(ErrorCode::BadValue,
                      "Challenge-response authentication using getnonce and authenticate commands is disabled.");

    const std::string key = cmdObj.getField("key").str();
    const std::string receivedNonce = cmdObj.getField("nonce").str();
    if (user.getUser().empty() || key.empty() || receivedNonce.empty()) {
        sleepmillis(kMissingFieldDelayMillis);
        return Status(ErrorCode::ProtocolError, "field missing/wrong type in received authenticate command");
    }

    // From here the challenge is spent, whatever the outcome: a nonce is
    // never tested against a second key.
    OwnedAuthenticationSession pending;
    cc().swapAuthenticationSession(pending);
    if (!pending || pending->getType() != AuthenticationSession::SESSION_TYPE_TELVO) {
        sleepmillis(kNoChallengeDelayMillis);
        return Status(ErrorCode::ProtocolError, "No pending nonce");
    }
    const std::string expectedNonce =
        nonceText(static_cast<const TelvoAuthenticationSession&>(*pending).getNonce());
    pending.reset();
    if (expectedNonce != receivedNonce) {
        sleepmillis(kNoChallengeDelayMillis);
        return Status(ErrorCode::AuthenticationFailed, "Received wrong nonce.");
    }

    AuthorizationManager& manager = *getGlobalAuthorizationManager();
    User* stored = nullptr;
    const Status acquired = manager.acquireUser(user, &stored);
    if (!acquired.isOK())
        return Status(ErrorCode::AuthenticationFailed, acquired.toString());
    // The reference is held until the session has acquired the user too, so
    // that the session finds it in the cache instead of reading the stored
    // user a second time; a write in between invalidates it all the same.
    const std::string passwordDigest = stored->getCredentials().password;
    Status status = Status::OK();
    // Compared in constant time, so that the time a refusal takes says
    // nothing about how much of the key was right.
    if (!constantTimeEquals(expectedAuthenticationKey(expectedNonce, user.getUser(), passwordDigest), key))
        status = Status(ErrorCode::AuthenticationFailed, "key mismatch");
    else
        status = cc().getAuthorizationSession()->addAndAuthorizeUser(user);
    manager.releaseUser(stored);
    return status;
}

void CmdAuthenticate::disableMechanism(StringData mechanism) {
    if (mechanism == kChallengeResponseMechanismName)
        challengeResponseDisabled.store(true);
}

CmdLogout::CmdLogout() : OpenLockFreeCommand("logout") {}

void CmdLogout::help(std::ostream& help) const {
    help << "de-authenticate";
}

bool CmdLogout::run(const std::string& dbname, BSONObj&, int, std::string&, BSONObjBuilder&, bool) {
    cc().getAuthorizationSession()->logoutDatabase(dbname);
    return true;
}

namespace {

CmdGetNonce cmdGetNonce;
CmdAuthenticate cmdAuthenticate;
CmdLogout cmdLogout;

}  // namespace

}  // namespace telvo
