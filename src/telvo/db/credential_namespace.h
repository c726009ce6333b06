// Credential namespaces: the collections that hold users, roles and the
// authorization schema version. Their documents carry password digests and
// grants, so log lines and error texts that would print one of their
// documents print a fixed marker instead.
//
// Command documents carry secrets too (a password, an authentication key):
// redactedCommandDocument blanks them before a command is stored or logged.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// What a message shows in place of a document of a credential namespace.
constexpr StringData kRedactedDocumentText = "{ <redacted> }";

// True for "<any database>.system.users" and for "admin.system.new_users",
// "admin.system.backup_users", "admin.system.roles" and
// "admin.system.version".
bool isCredentialNamespace(StringData ns);

// The text form of doc as a message about namespace ns may show it:
// kRedactedDocumentText for a credential namespace, else doc.toString().
std::string documentTextForNamespace(StringData ns, const BSONObj& doc);

// What a secret value of a command document is replaced with.
constexpr StringData kRedactedValue = "xxx";

// The command document with its secret values replaced by kRedactedValue:
// every top-level "pwd" of any command; "key" and "nonce" of authenticate
// and copydb; "payload" of saslStart and saslContinue. The command is named
// by the first field. Every other field keeps its value and place.
BSONObj redactedCommandDocument(const BSONObj& command);

}  // namespace telvo
