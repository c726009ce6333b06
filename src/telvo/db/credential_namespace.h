// Credential namespaces: the collections that hold users, roles and the
// authorization schema version. Their documents carry password digests and
// grants, so log lines and error texts that would print one of their
// documents print a fixed marker instead, and listings of operations show
// such documents, and the secrets commands carry, with their values
// replaced.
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

// What a listing shows in place of a secret value.
constexpr StringData kRedactedValueText = "<redacted>";

// The form of doc, the query or command document of an operation on ns, that
// a listing of operations may show; command says that doc is a command
// (so is every document of a namespace that contains ".$cmd"). Replaced
// values become the string kRedactedValueText; field names and order stay.
// - On a credential namespace: every top-level value.
// - A command whose first value names a credential collection of ns's
//   database ("admin" when ns names none): every value but the first.
// - Another command: the values of the fields "pwd", "digestPassword",
//   "key", "payload" and "credentials", at any depth.
// - Otherwise doc as it is.
BSONObj documentForNamespace(StringData ns, const BSONObj& doc, bool command);

}  // namespace telvo
