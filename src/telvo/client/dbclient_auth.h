// What the client's authentication shares with the rest of the system: the
// field names of authentication parameter documents, the process-wide hook
// that serves mechanisms other than "TELVODB-CR", and the query of a remote
// server's stored authorization-schema version.
//
// saslAuthenticateHook starts empty; it is set, if ever, before any client
// authenticates, and read without a lock.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

class DBClientWithCommands;
class DBClientBase;

extern const char* const saslCommandMechanismFieldName;       // "mechanism"
extern const char* const saslCommandUserSourceFieldName;      // "db"
extern const char* const saslCommandUserFieldName;            // "user"
extern const char* const saslCommandPasswordFieldName;        // "pwd"
extern const char* const saslCommandDigestPasswordFieldName;  // "digestPassword"

// Authenticates client with the parameter document of a mechanism other
// than "TELVODB-CR".
using SaslAuthenticateHook = Status (*)(DBClientWithCommands* client, const BSONObj& params);
extern SaslAuthenticateHook saslAuthenticateHook;

// Runs {getParameter: 1, authSchemaVersion: 1} on "admin" and stores the
// version in *outVersion: 1 for a server that has no such parameter or
// command. A refusal gives the reply's code (UnknownError when it has none)
// and "errmsg"; an ok reply without the field UnknownError "getParameter
// misbehaved."; an exception its status. On every failure *outVersion is
// untouched.
Status getRemoteStoredAuthorizationVersion(DBClientBase* conn, int* outVersion);

}  // namespace telvo
