// The authentication operations of DBClientWithCommands and the query of a
// remote server's authorization-schema version. Nothing here logs a
// password, a digest, a nonce, a key or a parameter document.
#include "telvo/client/dbclient_auth.h"

#include <cstring>

#include "telvo/bson/bson_extract.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/md5.h"

namespace telvo {

const char* const saslCommandMechanismFieldName = "mechanism";
const char* const saslCommandUserSourceFieldName = "db";
const char* const saslCommandUserFieldName = "user";
const char* const saslCommandPasswordFieldName = "pwd";
const char* const saslCommandDigestPasswordFieldName = "digestPassword";

SaslAuthenticateHook saslAuthenticateHook = nullptr;

namespace {

constexpr StringData kChallengeResponseMechanism = StringData("TELVODB-CR");

const BSONObj& getNonceCommand() {
    static const BSONObj cmd = fromjson("{getnonce:1}");
    return cmd;
}

// Hex MD5 of the nonce, the user name and the password digest, back to back.
std::string challengeKey(const std::string& nonce, const std::string& user, const std::string& digest) {
    return md5HexOfParts({nonce, user, digest});
}

}  // namespace

std::string DBClientWithCommands::passwordDigest(const std::string& username,
                                                 const std::string& clearTextPassword) const {
    return telvo::passwordDigest(username, clearTextPassword);
}

bool DBClientWithCommands::authChallengeResponse(const std::string& dbname, const std::string& username,
                                                 const std::string& passwordText, BSONObj& info,
                                                 bool digestPassword) {
    const std::string digest = digestPassword ? passwordDigest(username, passwordText) : passwordText;
    if (!runCommand(dbname, getNonceCommand(), info))
        return false;
    const BSONElement e = info.getField("nonce");
    verify(e.type() == String);
    const std::string nonce = e.valuestr();

    BSONObjBuilder b;
    b.append("authenticate", 1);
    b.append("nonce", nonce);
    b.append("user", username);
    b.append("key", challengeKey(nonce, username, digest));
    return runCommand(dbname, b.obj(), info);
}

bool DBClientWithCommands::authX509(const std::string& dbname, const std::string& username, BSONObj& info) {
    BSONObjBuilder b;
    b.append("authenticate", 1);
    b.append("mechanism", "TELVODB-X509");
    b.append("user", username);
    return runCommand(dbname, b.obj(), info);
}

void DBClientWithCommands::authenticate(const BSONObj& params) {
    std::string mechanism;
    uassertStatusOK(bsonExtractStringField(params, saslCommandMechanismFieldName, &mechanism));
    uassert(17232, "You cannot specify both 'db' and 'userSource'. Please use only 'db'.",
            !(params.hasFieldNamed(saslCommandUserSourceFieldName) && params.hasFieldNamed("userSource")));

    if (StringData(mechanism) == kChallengeResponseMechanism) {
        std::string userSource;
        uassertStatusOK(bsonExtractStringField(
            params, params.hasFieldNamed("userSource") ? "userSource" : saslCommandUserSourceFieldName,
            &userSource));
        std::string user;
        uassertStatusOK(bsonExtractStringField(params, saslCommandUserFieldName, &user));
        std::string passwordText;
        uassertStatusOK(bsonExtractStringField(params, saslCommandPasswordFieldName, &passwordText));
        bool digestPassword = true;
        uassertStatusOK(bsonExtractBooleanFieldWithDefault(params, saslCommandDigestPasswordFieldName, true,
                                                           &digestPassword));
        BSONObj info;
        if (!authChallengeResponse(userSource, user, passwordText, info, digestPassword)) {
            // A refusal that carries no numeric code is still a refusal of
            // the credentials.
            const BSONElement code = info.getField("code");
            const int errorCode = code.isNumber() && code.numberInt() != 0
                                      ? code.numberInt()
                                      : static_cast<int>(ErrorCode::AuthenticationFailed);
            uassertFailed(errorCode, info.toString());
        }
        return;
    }
    if (saslAuthenticateHook) {
        uassertStatusOK(saslAuthenticateHook(this, params));
        return;
    }
    uassertStatusOK(
        Status(ErrorCode::BadValue, mechanism + " mechanism support not compiled into client library."));
}

void DBClientWithCommands::auth(const BSONObj& params) {
    authenticate(params);
}

bool DBClientWithCommands::auth(const std::string& dbname, const std::string& username,
                                const std::string& passwordText, std::string& errmsg, bool digestPassword) {
    BSONObjBuilder b;
    b.append(saslCommandMechanismFieldName, kChallengeResponseMechanism);
    b.append(saslCommandUserSourceFieldName, dbname);
    b.append(saslCommandUserFieldName, username);
    b.append(saslCommandPasswordFieldName, passwordText);
    b.append(saslCommandDigestPasswordFieldName, digestPassword);
    try {
        authenticate(b.obj());
        return true;
    } catch (const UserException& e) {
        if (e.getCode() != ErrorCode::AuthenticationFailed)
            throw;
        errmsg = e.what();
        return false;
    }
}

void DBClientWithCommands::logout(const std::string& dbname, BSONObj& info) {
    BSONObjBuilder b;
    b.append("logout", 1);
    runCommand(dbname, b.obj(), info);
}

Status getRemoteStoredAuthorizationVersion(DBClientBase* conn, int* outVersion) {
    try {
        BSONObjBuilder b;
        b.append("getParameter", 1);
        b.append(authSchemaVersionParameterName, 1);
        BSONObj reply;
        if (conn->runCommand("admin", b.obj(), reply)) {
            const BSONElement version = reply.getField(authSchemaVersionParameterName);
            if (version.eoo())
                return Status(ErrorCode::UnknownError, "getParameter misbehaved.");
            *outVersion = version.numberInt();
            return Status::OK();
        }
        const std::string errmsg = reply.getField("errmsg").str();
        if (errmsg == "no option found to get" || errmsg.compare(0, 11, "no such cmd") == 0) {
            *outVersion = 1;
            return Status::OK();
        }
        const int code = reply.getField("code").numberInt();
        return Status(code != 0 ? static_cast<ErrorCode::Error>(code) : ErrorCode::UnknownError, errmsg);
    } catch (const DBException& e) {
        return e.toStatus();
    }
}

}  // namespace telvo
