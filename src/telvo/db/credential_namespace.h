// Credential namespaces: the collections that hold users, roles and the
// authorization schema version. Their documents carry password digests and
// grants, so log lines and error texts that would print one of their
// documents print a fixed marker instead.
//
// Command documents carry secrets too (a password, an authentication key):
// redactedCommandDocument blanks them before a command is stored or logged,
// and documentForNamespace gives the form listings of operations show. A
// command on credentials (isCredentialCommand) is shown with none of its
// values at all (redactedCommandForDatabase).
// Error texts quote documents: errorTextForNamespace gives the form a log
// line may show of an error about a namespace.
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
// every credential field of any command, at any depth: "pwd", "credentials"
// and the dotted paths into credentials ("credentials.<mechanism>"), since a
// user or role command may carry them anywhere and a command such as
// applyOps carries whole user documents in its arrays and sub-documents;
// "key" and "nonce" of authenticate and copydb and "payload" of saslStart
// and saslContinue, at the top level. The command is named by the first field;
// a request whose first field "query" or "$query" holds the command
// document has that document redacted the same way.
// Every other field keeps its value and place.
BSONObj redactedCommandDocument(const BSONObj& command);
// The same copy, always built element by element: the plain road that
// redactedCommandDocument, which hands back an unchanged command as it is,
// must agree with.
BSONObj redactedCommandDocumentCopied(const BSONObj& command);

// doc with every top-level value replaced by kRedactedValue; field names
// and order stay.
BSONObj valuesRedacted(const BSONObj& doc);

// Whether command, a command document run on database db, reads or writes
// credential namespaces or carries credentials:
// - its first value names a credential collection of db, or a credential
//   namespace in full, or is a document whose "ns" names a credential
//   collection of db (as group's does);
// - it manages users or roles (createUser, updateUser, usersInfo,
//   createRole, grantRolesToUser and the rest of that family);
// - it is applyOps with an operation or a precondition on a credential
//   namespace, or with a command operation whose command is one of the
//   above or another applyOps (which is not examined further).
// A request that wraps its command in "query" or "$query" is judged by the
// command it wraps.
bool isCredentialCommand(StringData db, const BSONObj& command);

// The form of command, run on database db, that log lines, listings of
// operations and profile entries show. A credential command
// (isCredentialCommand) shows no value: every value becomes kRedactedValue
// but a first value that names the credential collection the command runs
// on; a request wrapping it in "query" or "$query" shows the command so and
// its own other values replaced. Any other command shows as
// redactedCommandDocument gives it.
BSONObj redactedCommandForDatabase(StringData db, const BSONObj& command);

// The form of doc, the query or command document of an operation on ns, that
// a listing of operations may show; command says that doc is a command (so
// is every document of a namespace that contains ".$cmd"). Field names and
// order stay; replaced values become kRedactedValue.
// - On a credential namespace: every top-level value.
// - Without a namespace, a document not known to be a command: every
//   top-level value (what cannot be told apart from a credential document
//   is shown as one).
// - A command: redactedCommandForDatabase on ns's database ("admin" when ns
//   names none).
// - Otherwise doc as it is.
BSONObj documentForNamespace(StringData ns, const BSONObj& doc, bool command);

// The text of an error about ns as a log line or an operation's report may
// show it: for a credential namespace, every document or value the text
// quotes (each outermost span in braces, a brace inside a quoted string not
// counting; an unclosed span runs to the end) becomes kRedactedDocumentText;
// for any other namespace the text as it is.
std::string errorTextForNamespace(StringData ns, StringData text);

}  // namespace telvo
