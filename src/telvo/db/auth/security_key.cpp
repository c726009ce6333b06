/*
 * Reads the key file, strips its whitespace and turns the key into the internal user's digest,
 * which goes into that user's credentials and, in two cluster modes, into the parameters for
 * outgoing connections. Those parameters live in internalSecurity, and an atomic flag tells
 * whether they have been set. authenticateInternalUser works only after that flag is set. Failures
 * with the file or the connection are logged and returned as false.
 */
#include "telvo/db/auth/security_key.h"

#include <atomic>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/user.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_contents.h"
#include "telvo/platform/file_permissions.h"
#include "telvo/platform/os_error.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// Both limits are inclusive and count the key after whitespace is removed, so line breaks in the
// file don't add to its length.
constexpr size_t kMinKeyLength = 6;
constexpr size_t kMaxKeyLength = 1024;

// Tracks that parameters were stored, not what they hold: an empty object counts as set.
std::atomic<bool> internalAuthParamsSet{false};

// Bytes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Taking an
// unsigned byte keeps values above 127 from turning negative, and the result doesn't depend on the
// locale.
bool isKeyWhitespace(unsigned char byte) {
    return (byte >= 9 && byte <= 13) || byte == ' ';
}

// This is the base64 alphabet without the padding sign "=", so a key that ends in padding is
// refused.
bool isKeyCharacter(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '+' || byte == '/';
}

}  // namespace

bool setUpSecurityKey(const std::string& filename) {
    unsigned permissions = 0;
    const int statusError = platform::filePermissions(filename, &permissions);
    if (statusError != 0) {
        log() << "error getting file " << filename << ": " << platform::systemErrorMessage(statusError);
        return false;
    }
    // A secret others can read is no secret, and one others can write lets
    // them choose it.
    if ((permissions & platform::kGroupOrOthersReadWrite) != 0) {
        log() << "permissions on " << filename << " are too open";
        return false;
    }
    std::string contents;
    if (const auto failure = platform::readFileContents(filename, &contents)) {
        if (failure->step == platform::FileReadStep::Open)
            log() << "error opening file: " << filename << ": " << failure->errorText;
        else
            log() << "error reading file " << filename;
        return false;
    }
    std::string key;
    for (const char c : contents) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isKeyWhitespace(byte))
            continue;
        if (!isKeyCharacter(byte)) {
            log() << "invalid char in key file " << filename << ": " << c;
            return false;
        }
        key.push_back(c);
    }
    // Tested after the loop because only then is the length without whitespace known. An empty or
    // blank file ends here with length 0.
    if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) {
        log() << " security key in " << filename << " has length " << key.size()
              << ", must be between 6 and 1024 chars";
        return false;
    }
    // The internal user must have been created before this runs, otherwise the process stops here.
    User* internal = internalSecurity.user;
    fassert(17360, internal != nullptr);
    // The digest covers the user name as well as the key, and it is taken from the stripped key,
    // so files that differ only in whitespace give the same credential.
    const std::string digest = passwordDigest(internal->getName().getUser(), key);
    internal->setCredentials({digest, false});

    // In other modes the credentials set above remain, but no outgoing parameters are stored here.
    const int mode = serverGlobalParams.clusterAuthMode.load();
    if (mode == ServerGlobalParams::ClusterAuthMode_keyFile ||
        mode == ServerGlobalParams::ClusterAuthMode_sendKeyFile) {
        BSONObjBuilder params;
        params.append("mechanism", "TELVODB-CR");
        params.append("db", internal->getName().getDB());
        params.append("user", internal->getName().getUser());
        params.append("pwd", digest);
        params.append("digestPassword", false);
        setInternalUserAuthParams(params.obj());
    }
    return true;
}

bool setInternalUserAuthParams(const BSONObj& authParams) {
    if (internalAuthParamsSet.load()) {
        log() << "Internal auth params have already been set";
        return false;
    }
    // An owned copy keeps the data alive after the caller's buffer is gone. It is stored before
    // the flag is raised, so a thread that sees the flag set also sees the complete parameters.
    internalSecurity.authParams = authParams.getOwned();
    internalAuthParamsSet.store(true);
    return true;
}

bool isInternalAuthSet() {
    return internalAuthParamsSet.load();
}

bool authenticateInternalUser(DBClientWithCommands* conn) {
    // Tested before conn is touched, so with no parameters set even a null connection gives false.
    if (!isInternalAuthSet()) {
        log() << "ERROR: No authentication params set for internal user";
        return false;
    }
    try {
        conn->auth(internalSecurity.authParams);
        return true;
    } catch (const UserException& e) {
        log() << "can't authenticate to " << conn->toString() << " as internal user, error: " << e.what();
        return false;
    }
}

Status checkChallengeResponseCredential(const User& user) {
    if (user.getCredentials().password.empty()) {
        return Status(ErrorCode::AuthenticationFailed,
                      "user " + user.getName().getFullName() + " has no credential to authenticate with");
    }
    return Status::OK();
}

}  // namespace telvo
