// What the user- and role-management commands share: the base of their
// command classes, the checks of the authorization schema version, the
// authorization-data update lock, the checks of what a caller may grant or
// revoke, the validation of what a role may be given, and the conversion of
// role and privilege lists into their stored document forms.
//
// The commands reach stored users and roles only through the process's
// AuthorizationManager. The writing commands hold its update lock from
// their try-lock to their return, so no two of them interleave; every
// helper here is a pure function of its arguments and the manager's state
// and may be called from any connection thread.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/status.h"

namespace telvo {

class AuthorizationManager;
class AuthorizationSession;
class AuthzUpdateLockGuard;

using RoleNameSet = std::unordered_set<RoleName>;

// The base of the user and role commands: no dispatcher lock (they reach
// stored data through the manager), not on a secondary unless a command
// says otherwise, never written to the oplog, and each decides its own
// authorization in checkAuthForCommand. Its run replies with the Status of
// runCommand: "ok", and on failure "errmsg" and "code"; runCommand appends
// its own reply fields only when it succeeds.
class UserManagementCommand : public Command {
public:
    // properties say the rest, but for the lock: the command takes the
    // locks it needs itself.
    explicit UserManagementCommand(StringData name, const CommandProperties& properties = {})
        : Command(name, properties.running(LockType::kNone, properties.slaveOk)) {}
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) final;

protected:
    virtual Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder& result) = 0;
};

// Whether the client's session holds action on the database dbname (on the
// cluster).
bool isAuthorizedOnDatabase(ClientBasic* client, StringData dbname, const ActionType& action);
bool isAuthorizedOnCluster(ClientBasic* client, const ActionType& action);

// Takes the update lock on guard for why: LockBusy "Could not lock auth
// data update lock." when it is not obtained.
Status lockAuthzDataForUpdate(AuthzUpdateLockGuard* guard, StringData why);
// The start of every writing command: the update lock, then
// requireUserManagementSchema.
Status lockForUserManagement(AuthzUpdateLockGuard* guard, AuthorizationManager* authzManager, StringData why);

// AuthSchemaIncompatible unless the stored data is at schema version 3;
// at version 3 it stores the schema-version document and returns that
// write's status.
Status requireUserManagementSchema(AuthorizationManager* authzManager);
// AuthSchemaIncompatible unless the stored data is at schema version 3 or
// 2. Writes nothing.
Status requireInfoCommandSchema(AuthorizationManager* authzManager);

// Unauthorized at the first role the session may not grant (revoke).
Status checkMayGrantRoles(AuthorizationSession* session, const std::vector<RoleName>& roles);
Status checkMayRevokeRoles(AuthorizationSession* session, const std::vector<RoleName>& roles);
// The first refusal of the session's privilege-grant (revoke) rule.
Status checkMayGrantPrivileges(AuthorizationSession* session, const PrivilegeVector& privileges);
Status checkMayRevokePrivileges(AuthorizationSession* session, const PrivilegeVector& privileges);

// Whether role may be given each of rolesToAdd: not itself, not a role of
// another database unless role is on "admin", only existing roles, and no
// role that already inherits role (a cycle).
Status validateRolesForRole(const RoleName& role, std::vector<RoleName> rolesToAdd,
                            AuthorizationManager* authzManager);
// Roles outside "admin" may hold privileges only on their own database or
// its collections.
Status validatePrivilegesForRole(const RoleName& role, const PrivilegeVector& privileges);

// The privilege documents in order; FailedToParse (and *result unchanged)
// when one has no valid document form.
Status privilegesToArray(const PrivilegeVector& privileges, BSONArray* result);
// {role, db} documents in list (set) order; duplicates of a list are kept.
BSONArray roleNamesToArray(const std::vector<RoleName>& roles);
BSONArray roleSetToArray(const RoleNameSet& roles);

// The roles the stored user holds directly; the manager's failure, such as
// UserNotFound, when it cannot be acquired.
Status fetchUserRoleSet(AuthorizationManager* authzManager, const UserName& userName, RoleNameSet* roles);

}  // namespace telvo
