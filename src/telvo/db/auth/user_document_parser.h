// The two stored layouts of user documents and their readers.
//
// Version 1 (schema version 1): each database's "system.users"; a document
// either defines a user ("pwd") or grants roles on its database to a user
// defined elsewhere ("userSource"); roles are role-name strings, or, in the
// oldest form, a "readOnly" flag.
//
// Version 2 (schema versions 2 and 3): "admin.system.users"; a document
// names its user by "user" and "db", keeps credentials in "credentials"
// and lists roles as {role, db} objects. A user description adds
// "inheritedPrivileges".
//
// Stateless; safe from any thread. On a failure the User may hold part of
// what the document supplied and the caller discards it. The "pwd" and
// "userSource" of version 1 and the "db" of version 2 are read through
// BSONElement::String, which throws on a wrong type.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/foundation/status.h"

namespace telvo {

class User;

class V1UserDocumentParser {
public:
    // "user" as a string; empty when missing or not a string.
    static std::string readUserName(const BSONObj& privDoc);
    static Status initializeCredentials(User* user, const BSONObj& privDoc);
    // Adds the roles the document grants on dbname.
    static Status initializeRoles(User* user, const BSONObj& privDoc, StringData dbname);
    static Status checkRolesArray(const BSONElement& rolesElement);
};

class V2UserDocumentParser {
public:
    // OK, or BadValue with the first rule the document breaks.
    static Status checkValidUserDocument(const BSONObj& doc);
    static std::string readUserName(const BSONObj& doc);
    static Status initializeCredentials(User* user, const BSONObj& privDoc);
    // Replaces the user's roles; unchanged on failure.
    static Status initializeRoles(const BSONObj& privDoc, User* user);
    // Replaces the user's privileges; unparsable entries are logged and
    // skipped.
    static Status initializeInheritedPrivileges(const BSONObj& privDoc, User* user);
    static Status checkRolesArray(const BSONElement& rolesElement);
    static Status checkRoleObject(const BSONObj& roleObject);
    static Status parseRoleObject(const BSONObj& roleObject, RoleName* result);
    // Replaces *result only when every element converts.
    static Status parseRoleObjectArray(const BSONObj& rolesArray, std::vector<RoleName>* result);
};

}  // namespace telvo
