// The argument parsers of the user- and role-management commands: each
// turns one command document, with the name of the database the command
// was sent to, into typed values, refusing fields outside the command's
// allowed set and answering the first problem as a Status. Plain user and
// role names given as strings belong to the command's database.
//
// Pure functions; safe from any thread. After a failure the outputs may
// hold what was parsed before it and callers discard them.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/foundation/status.h"

namespace telvo::auth {

struct UserDefinitionArguments {
    UserName userName;
    bool hasHashedPassword = false;
    // Password-equivalent: stored unchanged, never logged.
    std::string hashedPassword;
    bool hasCustomData = false;
    BSONObj customData;  // refers into the command document
    bool hasRoles = false;
    std::vector<RoleName> roles;
    BSONObj writeConcern;
};

struct RoleDefinitionArguments {
    RoleName roleName;
    bool hasRoles = false;
    std::vector<RoleName> roles;
    bool hasPrivileges = false;
    PrivilegeVector privileges;
    BSONObj writeConcern;
};

struct UsersInfoArguments {
    std::vector<UserName> userNames;
    bool allForDB = false;
    bool showPrivileges = false;
    bool showCredentials = false;
};

struct RolesInfoArguments {
    std::vector<RoleName> roleNames;
    bool allForDB = false;
    bool showPrivileges = false;
    bool showBuiltinRoles = false;
};

// BadValue "\"<field>\" is not a valid argument to <command>" at the first
// field outside the set; the command's own name is always allowed.
Status checkAllowedFields(const BSONObj& cmdObj, StringData cmdName,
                          const std::unordered_set<std::string>& validFieldNames);
// The owned "writeConcern" document, empty when absent.
Status extractWriteConcern(const BSONObj& cmdObj, BSONObj* writeConcern);

Status parseUserNameArray(const BSONArray& usersArray, StringData dbname, std::vector<UserName>* parsedUserNames);
Status parseRoleNameArray(const BSONArray& rolesArray, StringData dbname, std::vector<RoleName>* parsedRoleNames);
// FailedToParse at the first element that is no valid privilege document.
Status parsePrivilegeArray(const BSONArray& privileges, PrivilegeVector* parsedPrivileges);

Status parseUserDefinitionArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    UserDefinitionArguments* parsedArgs);
Status parseDropUserArguments(const BSONObj& cmdObj, StringData dbname, UserName* parsedUserName,
                              BSONObj* parsedWriteConcern);
Status parseDropAllUsersArguments(const BSONObj& cmdObj, BSONObj* parsedWriteConcern);
// The target is handed back as text; the caller names it on its database.
Status parseRoleGrantArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                               std::string* parsedName, std::vector<RoleName>* parsedRoleNames,
                               BSONObj* parsedWriteConcern);
Status parseRoleDefinitionArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    RoleDefinitionArguments* parsedArgs);
Status parsePrivilegeGrantArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    RoleName* parsedRoleName, PrivilegeVector* parsedPrivileges,
                                    BSONObj* parsedWriteConcern);
Status parseDropRoleArguments(const BSONObj& cmdObj, StringData dbname, RoleName* parsedRoleName,
                              BSONObj* parsedWriteConcern);
Status parseDropAllRolesArguments(const BSONObj& cmdObj, BSONObj* parsedWriteConcern);
Status parseUsersInfoArguments(const BSONObj& cmdObj, StringData dbname, UsersInfoArguments* parsedArgs);
Status parseRolesInfoArguments(const BSONObj& cmdObj, StringData dbname, RolesInfoArguments* parsedArgs);
Status parseAuthSchemaUpgradeArguments(const BSONObj& cmdObj, int* maxSteps, bool* shouldUpgradeShards,
                                       BSONObj* parsedWriteConcern);

}  // namespace telvo::auth
