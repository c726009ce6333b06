// The internal-user key file: the secret that the processes of one cluster
// share to authenticate to each other as the internal user. From the key
// the process derives the internal user's password digest and, in the
// cluster modes "keyFile" and "sendKeyFile", the parameters with which it
// authenticates its own outgoing connections. The key itself is never
// logged, stored or sent; only its digest is kept.
//
// setUpSecurityKey and setInternalUserAuthParams run at start-up before
// other threads use the parameters; the rest reads them from any thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

class DBClientWithCommands;
class User;

// Reads and checks the key file, then sets the internal user's credentials
// (and the parameters in the key-file cluster modes). False, after logging
// why, when the file cannot be used: a key file that its group or others
// may read or write is refused.
bool setUpSecurityKey(const std::string& filename);
// Stores the parameters once; false, keeping the first, afterwards.
bool setInternalUserAuthParams(const BSONObj& authParams);
bool isInternalAuthSet();
// Whether the connection is now authenticated as the internal user.
bool authenticateInternalUser(DBClientWithCommands* conn);

// Whether a challenge-response authentication may be verified against the
// user's stored credential: refused (AuthenticationFailed) for a user with
// an empty credential, which covers the internal user until a key file has
// been loaded. The reason never shows the credential.
Status checkChallengeResponseCredential(const User& user);

}  // namespace telvo
