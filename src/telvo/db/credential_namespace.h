// Credential namespaces: the collections that hold users, roles and the
// authorization schema version. Their documents carry password digests and
// grants, so log lines and error texts that would print one of their
// documents print a fixed marker instead.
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

}  // namespace telvo
