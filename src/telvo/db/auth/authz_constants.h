// The names shared by the authorization documents and collections: field
// names of user and role documents, the six "admin" namespaces, the query
// that selects the schema-version document, and the indexes of the users
// and roles collections. These are the stored format; they never change.
//
// Constants built before the entry point; the index key patterns and names
// are filled by the start-up initializer "AuthIndexKeyPatterns". Read-only
// afterwards, from any thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/namespace_string.h"

namespace telvo::authz {

extern const std::string userNameFieldName;      // "user"
extern const std::string userDbFieldName;        // "db"
extern const std::string roleNameFieldName;      // "role"
extern const std::string roleDbFieldName;        // "db"
extern const std::string passwordFieldName;      // "pwd"
extern const std::string v1UserNameFieldName;    // "user"
extern const std::string v1UserSourceFieldName;  // "userSource"

extern const NamespaceString adminCommandNs;  // "admin.$cmd"
extern const NamespaceString rolesNs;         // "admin.system.roles"
extern const NamespaceString newUsersNs;      // "admin.system.new_users"
extern const NamespaceString backupUsersNs;   // "admin.system.backup_users"
extern const NamespaceString usersNs;         // "admin.system.users"
extern const NamespaceString versionNs;       // "admin.system.version"

// {_id: "authSchema"}, in versionNs.
extern const BSONObj versionDocQuery;
extern const std::string versionFieldName;  // "currentVersion"

// userAdminAnyDatabase@admin.
extern const RoleName userAdminAnyDatabaseRole;

// {user: 1, db: 1} named "user_1_db_1"; {role: 1, db: 1} named
// "role_1_db_1".
extern BSONObj userIndexKeyPattern;
extern BSONObj roleIndexKeyPattern;
extern std::string userIndexName;
extern std::string roleIndexName;

}  // namespace telvo::authz
