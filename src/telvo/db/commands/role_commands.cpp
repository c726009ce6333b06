// The role commands: createRole, updateRole, grantPrivilegesToRole,
// revokePrivilegesFromRole, grantRolesToRole, revokeRolesFromRole,
// dropRole, dropAllRolesFromDatabase and rolesInfo. A user-defined role is
// one document of "admin.system.roles", written through the process's
// AuthorizationManager and read back from its role graph. A change to a
// role may change what every user holding it directly or through other
// roles may do, so each command that changes or removes roles empties the
// whole user cache after every write, successful or not.
//
// dropRole and dropAllRolesFromDatabase remove the references to the roles
// from users, then from roles, then the role documents: three writes
// without a transaction; a failure reports the stage it reached, and
// running the command again completes the work.
#include <algorithm>
#include <functional>
#include <ostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/commands/user_management_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace role_commands {

// Called once the role is known from the request and before anything is written. Privilege
// changes, role grants and revokes, and dropRole go through it, so a built-in role is refused with
// a clear reason.
Status refuseBuiltinRole(const RoleName& role) {
    if (RoleGraph::isBuiltinRole(role)) {
        return Status(ErrorCode::InvalidRoleModification,
                      role.getFullName() + " is a built-in role and cannot be modified.");
    }
    return Status::OK();
}

// Builds {$set: {field: value}}. $set replaces the whole array, so the caller must pass the
// complete new list and not just the entries that change; the grant and revoke commands therefore
// read the current list first.
BSONObj setDocument(StringData field, const BSONArray& value) {
    BSONObjBuilder body;
    body.appendArray(field, value);
    BSONObjBuilder update;
    update.append("$set", body.obj());
    return update.obj();
}

// The role's stored update, then the cache emptied whatever the update
// returned.
Status updateRoleAndInvalidate(AuthorizationManager* authzManager, const RoleName& role, const BSONObj& update,
                               const BSONObj& writeConcern) {
    const Status status = authzManager->updateRoleDocument(role, update, writeConcern);
    authzManager->invalidateUserCache();
    return status;
}

// One stage of a drop: the failure with UnknownError turned into
// unknownBecomes and the stage's text in front of the reason.
Status stageFailure(const Status& status, ErrorCode::Error unknownBecomes, const std::string& stage) {
    // Just UnknownError is replaced; a specific code is kept so that the client can still act on
    // it. An UnknownError from the users stage becomes UserModificationFailed, with the stage's
    // text followed by the original reason.
    const ErrorCode::Error code = status.code() == ErrorCode::UnknownError ? unknownBecomes : status.code();
    return Status(code, stage + status.reason());
}

// The pair of name and database by which users and roles refer to a role. createRole stores the
// same two fields in a role's own document, so dropRole can use this object to select references
// and also to select the document to remove.
BSONObj roleReference(const RoleName& role) {
    BSONObjBuilder reference;
    reference.append(authz::roleNameFieldName, role.getRole());
    reference.append(authz::roleDbFieldName, role.getDB());
    return reference.obj();
}

// The direct roles or privileges a role's description lists.
Status describedRoles(AuthorizationManager* authzManager, const RoleName& role, std::vector<RoleName>* roles) {
    // Returns the manager's error unchanged when the description can't be read, so a missing role
    // ends the calling command here. The role's own database is handed to the parser along with
    // the array.
    BSONObj description;
    const Status status = authzManager->getRoleDescription(role, false, &description);
    if (!status.isOK())
        return status;
    return auth::parseRoleNameArray(BSONArray(description.getObjectField("roles")), role.getDB(), roles);
}

// Differs from describedRoles in passing true for the second argument, the one rolesInfo fills
// from showPrivileges; the "privileges" array read below depends on it.
Status describedPrivileges(AuthorizationManager* authzManager, const RoleName& role, PrivilegeVector* privileges) {
    BSONObj description;
    const Status status = authzManager->getRoleDescription(role, true, &description);
    if (!status.isOK())
        return status;
    return auth::parsePrivilegeArray(BSONArray(description.getObjectField("privileges")), privileges);
}

// The request is parsed twice, once for the authorization check and once for the run. A single
// global object serves all createRole requests, so nothing about a request may be kept in members.
class CmdCreateRole final : public UserManagementCommand {
public:
    CmdCreateRole() : UserManagementCommand("createRole") {}
    void help(std::ostream& help) const override {
        help << "Adds a role to the system\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::RoleDefinitionArguments args;
        Status status = auth::parseRoleDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        // The right is needed on the database of the new role, which is taken from the parsed
        // name.
        if (!isAuthorizedOnDatabase(client, args.roleName.getDB(), ActionType::createRole)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to create roles on db: " + args.roleName.getDB().toString());
        }
        AuthorizationSession* const session = client->getAuthorizationSession();
        // Creating a role hands out what it contains, so the caller must also be allowed to grant
        // each listed role and privilege. Without this, createRole would be a way around the
        // checks of the grant commands.
        status = checkMayGrantRoles(session, args.roles);
        if (!status.isOK())
            return status;
        return checkMayGrantPrivileges(session, args.privileges);
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        auth::RoleDefinitionArguments args;
        Status status = auth::parseRoleDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        const RoleName& role = args.roleName;
        // These refusals need nothing but the request, so they come before the lock is taken.
        if (role.getRole().empty())
            return Status(ErrorCode::BadValue, "Role name must be non-empty");
        if (role.getDB() == "local")
            return Status(ErrorCode::BadValue, "Cannot create roles in the local database");
        if (role.getDB() == "$external")
            return Status(ErrorCode::BadValue, "Cannot create roles in the $external database");
        // An empty array is accepted and a missing one is not: a role without roles or privileges
        // has to be asked for explicitly.
        if (!args.hasRoles)
            return Status(ErrorCode::BadValue, "\"createRole\" command requires a \"roles\" array");
        if (!args.hasPrivileges)
            return Status(ErrorCode::BadValue, "\"createRole\" command requires a \"privileges\" array");

        // The privileges are converted before the lock too, so one that can't be stored fails
        // early.
        BSONArray privileges;
        status = privilegesToArray(args.privileges, &privileges);
        if (!status.isOK())
            return status;
        BSONObjBuilder roleDoc;
        // The _id joins database and name, so role "reader" of "test" gets "test.reader". As _id
        // is unique in a collection, a second document for the same role can't be inserted.
        roleDoc.append("_id", role.getDB().toString() + "." + role.getRole().toString());
        roleDoc.append(authz::roleNameFieldName, role.getRole());
        roleDoc.append(authz::roleDbFieldName, role.getDB());
        roleDoc.appendArray("privileges", privileges);
        roleDoc.appendArray("roles", roleNamesToArray(args.roles));

        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        // Held until runCommand returns. The validation below and the insert have to happen under
        // the same lock, or a role that was just checked could be changed before the new one
        // refers to it.
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, "Create role");
        if (!status.isOK())
            return status;
        status = validateRolesForRole(role, args.roles, authzManager);
        if (!status.isOK())
            return status;
        status = validatePrivilegesForRole(role, args.privileges);
        if (!status.isOK())
            return status;
        // The audit entry is made after validation and before the insert, so it is there even if
        // the insert then fails.
        auditCreateRole(currentClientOrNull(), role, args.roles, args.privileges);
        // The user cache is not emptied here, unlike after updates and drops of roles: this
        // command adds a new role document and leaves the existing ones alone.
        return authzManager->insertRoleDocument(roleDoc.obj(), args.writeConcern);
    }
} cmdCreateRole;

// Replaces the whole list of roles, of privileges, or of both; a list that the request leaves out
// stays as stored.
class CmdUpdateRole final : public UserManagementCommand {
public:
    CmdUpdateRole() : UserManagementCommand("updateRole") {}
    void help(std::ostream& help) const override {
        help << "Used to update a role\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::RoleDefinitionArguments args;
        Status status = auth::parseRoleDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        AuthorizationSession* const session = client->getAuthorizationSession();
        // Replacing a list takes away whatever the new one does not repeat. A role with roles a
        // and b updated to b and c loses a and gains c, so the caller needs the right to revoke as
        // well as the right to grant. The revoke right is asked in general, since what will be
        // lost is not looked up here.
        if (!session->isAuthorizedForActionsOnResource(ResourcePattern::forAnyNormalResource(),
                                                       ActionType::revokeRole)) {
            return Status(ErrorCode::Unauthorized,
                          "updateRole command required the ability to revoke any role in the system");
        }
        status = checkMayGrantRoles(session, args.roles);
        if (!status.isOK())
            return status;
        return checkMayGrantPrivileges(session, args.privileges);
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        auth::RoleDefinitionArguments args;
        Status status = auth::parseRoleDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        // With neither list the $set body below would be empty, so the request is refused first.
        if (!args.hasPrivileges && !args.hasRoles)
            return Status(ErrorCode::BadValue, "Must specify at least one field to update in updateRole");
        BSONObjBuilder body;
        // has... tells a missing array from an empty one: an empty array is written and clears the
        // list, while a missing one is kept out of the update.
        if (args.hasPrivileges) {
            BSONArray privileges;
            status = privilegesToArray(args.privileges, &privileges);
            if (!status.isOK())
                return status;
            body.appendArray("privileges", privileges);
        }
        if (args.hasRoles)
            body.appendArray("roles", roleNamesToArray(args.roles));
        BSONObjBuilder update;
        update.append("$set", body.obj());

        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, "Update role");
        if (!status.isOK())
            return status;
        BSONObj description;
        // The description itself is not used. The call serves to end the command with the
        // manager's error if the role can't be read, and it runs under the lock so that the answer
        // still holds at the write.
        status = authzManager->getRoleDescription(args.roleName, false, &description);
        if (!status.isOK())
            return status;
        // Just the lists that were given are validated, matching what the update will write.
        if (args.hasRoles) {
            status = validateRolesForRole(args.roleName, args.roles, authzManager);
            if (!status.isOK())
                return status;
        }
        if (args.hasPrivileges) {
            status = validatePrivilegesForRole(args.roleName, args.privileges);
            if (!status.isOK())
                return status;
        }
        // A null pointer tells the audit that the list was left unchanged, which an empty list
        // would not.
        auditUpdateRole(currentClientOrNull(), args.roleName, args.hasRoles ? &args.roles : nullptr,
                        args.hasPrivileges ? &args.privileges : nullptr);
        return updateRoleAndInvalidate(authzManager, args.roleName, update.obj(), args.writeConcern);
    }
} cmdUpdateRole;

// grantPrivilegesToRole and revokePrivilegesFromRole.
class CmdChangePrivilegesOfRole final : public UserManagementCommand {
public:
    // One class serves both commands, and grant picks the branch in each method. The two texts are
    // kept as plain pointers, so they must outlive the object; the string literals passed below
    // do.
    CmdChangePrivilegesOfRole(StringData name, bool grant, const char* helpText, const char* lockDescription)
        : UserManagementCommand(name), _grant(grant), _helpText(helpText), _lockDescription(lockDescription) {}
    void help(std::ostream& help) const override {
        help << _helpText << "\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        RoleName role;
        PrivilegeVector privileges;
        BSONObj writeConcern;
        const Status status =
            auth::parsePrivilegeGrantArguments(cmdObj, name, dbname, &role, &privileges, &writeConcern);
        if (!status.isOK())
            return status;
        AuthorizationSession* const session = client->getAuthorizationSession();
        // Granting and revoking are separate rights, asked for each privilege in the request and
        // not for what the role holds already.
        return _grant ? checkMayGrantPrivileges(session, privileges) : checkMayRevokePrivileges(session, privileges);
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        // The lock is taken before the request is parsed, so a failure to get it is reported ahead
        // of a mistake in the arguments. From here to the write it must be held: the list is read,
        // changed and written back whole, and a change in between would be lost.
        AuthzUpdateLockGuard lock(authzManager);
        Status status = lockForUserManagement(&lock, authzManager, _lockDescription);
        if (!status.isOK())
            return status;
        RoleName role;
        PrivilegeVector privileges;
        BSONObj writeConcern;
        status = auth::parsePrivilegeGrantArguments(cmdObj, name, dbname, &role, &privileges, &writeConcern);
        if (!status.isOK())
            return status;
        status = refuseBuiltinRole(role);
        if (!status.isOK())
            return status;
        if (_grant) {
            // Validation applies to grants alone; a revoke adds nothing to the role that would
            // need it.
            status = validatePrivilegesForRole(role, privileges);
            if (!status.isOK())
                return status;
        }
        // The role's present privileges, changed in memory and then written back in full.
        PrivilegeVector held;
        status = describedPrivileges(authzManager, role, &held);
        if (!status.isOK())
            return status;
        for (const Privilege& privilege : privileges) {
            if (_grant) {
                // The vector merges the privilege itself, so a grant on a resource already present
                // does not need a search here.
                Privilege::addPrivilegeToPrivilegeVector(&held, privilege);
                continue;
            }
            // A revoke matches the identical resource pattern. Revoking on the collection test.c
            // leaves a privilege on the whole database test as it is, although that covers the
            // collection too.
            const auto it = std::find_if(held.begin(), held.end(), [&](const Privilege& p) {
                return p.getResourcePattern() == privilege.getResourcePattern();
            });
            // Revoking something the role does not hold is no error; the rest of the request still
            // applies.
            if (it == held.end())
                continue;
            // With find and insert held, revoking insert leaves find. Revoking both leaves no
            // action, and the entry is erased so that no empty privilege is stored. Erasing is
            // possible inside the loop because it walks the request and not held.
            it->removeActions(privilege.getActions());
            if (it->getActions().empty())
                held.erase(it);
        }
        // Rendering can fail, so it comes before the audit entry and the write.
        BSONArrayBuilder array;
        status = AuthorizationManager::renderPrivileges(held, &array);
        if (!status.isOK())
            return status;
        if (_grant)
            auditGrantPrivilegesToRole(currentClientOrNull(), role, privileges);
        else
            auditRevokePrivilegesFromRole(currentClientOrNull(), role, privileges);
        // The arrays of a grant and a revoke are written alike: the complete new list goes in with
        // $set, and the user cache is emptied afterwards.
        return updateRoleAndInvalidate(authzManager, role, setDocument("privileges", BSONArray(array.arr())),
                                       writeConcern);
    }

    // Fixed at construction, so the global objects hold no state that one request could change for
    // another.
    const bool _grant;
    const char* const _helpText;
    const char* const _lockDescription;
};

CmdChangePrivilegesOfRole cmdGrantPrivilegesToRole("grantPrivilegesToRole", true, "Grants privileges to a role",
                                                   "Grant privileges to role");
CmdChangePrivilegesOfRole cmdRevokePrivilegesFromRole("revokePrivilegesFromRole", false,
                                                      "Revokes privileges from a role", "Revoke privileges from role");

// grantRolesToRole validates its request before it takes the lock,
// revokeRolesFromRole after.
class CmdChangeRolesOfRole final : public UserManagementCommand {
public:
    CmdChangeRolesOfRole(StringData name, bool grant, const char* helpText, const char* lockDescription)
        : UserManagementCommand(name), _grant(grant), _helpText(helpText), _lockDescription(lockDescription) {}
    void help(std::ostream& help) const override {
        help << _helpText << "\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        std::string roleText;
        std::vector<RoleName> roles;
        BSONObj writeConcern;
        const Status status = auth::parseRoleGrantArguments(cmdObj, name, dbname, &roleText, &roles, &writeConcern);
        if (!status.isOK())
            return status;
        AuthorizationSession* const session = client->getAuthorizationSession();
        // The check covers the roles named in the request. Whether the target role exists or is
        // built in is found out later, in changeRoles.
        return _grant ? checkMayGrantRoles(session, roles) : checkMayRevokeRoles(session, roles);
    }
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        return changeRoles(dbname, cmdObj);
    }

private:
    // Fills the three outputs and refuses a built-in target. The target's database is the one the
    // command runs on, so a request sent to "test" can change roles of "test" alone, while the
    // roles it grants are parsed with databases of their own.
    Status parse(const std::string& dbname, const BSONObj& cmdObj, RoleName* target, std::vector<RoleName>* roles,
                 BSONObj* writeConcern) const {
        std::string roleText;
        Status status = auth::parseRoleGrantArguments(cmdObj, name, dbname, &roleText, roles, writeConcern);
        if (!status.isOK())
            return status;
        *target = RoleName(roleText, dbname);
        return refuseBuiltinRole(*target);
    }

    // Reads the target's direct roles, applies the request in memory and writes the complete list
    // back. Everything from reading to writing happens under the lock, so two grants to the same
    // role can't overwrite each other.
    Status changeRoles(const std::string& dbname, const BSONObj& cmdObj) {
        RoleName target;
        std::vector<RoleName> roles;
        BSONObj writeConcern;
        Status status = Status::OK();
        // parse runs in exactly one of two places, depending on the command. It decides which
        // error a request gets when its arguments are wrong and the lock can't be had either: a
        // grant reports the arguments, a revoke the lock.
        if (_grant) {
            status = parse(dbname, cmdObj, &target, &roles, &writeConcern);
            if (!status.isOK())
                return status;
        }
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, _lockDescription);
        if (!status.isOK())
            return status;
        if (!_grant) {
            status = parse(dbname, cmdObj, &target, &roles, &writeConcern);
            if (!status.isOK())
                return status;
        }
        BSONObj description;
        // Ends the command if the target can't be described, before the new roles are validated
        // against it. The list itself is read by describedRoles further down.
        status = authzManager->getRoleDescription(target, false, &description);
        if (!status.isOK())
            return status;
        if (_grant) {
            // Asked for grants alone, and under the lock, since the answer depends on the other
            // roles as they are now.
            status = validateRolesForRole(target, roles, authzManager);
            if (!status.isOK())
                return status;
        }
        std::vector<RoleName> held;
        status = describedRoles(authzManager, target, &held);
        if (!status.isOK())
            return status;
        // A role already held is not added twice, and revoking one that is not held does nothing.
        // Granting a and b to a role holding a gives a, b; revoking a and c from that leaves b.
        // Searching held anew for each role also catches a name repeated in the request.
        for (const RoleName& role : roles) {
            const auto it = std::find(held.begin(), held.end(), role);
            if (_grant && it == held.end())
                held.push_back(role);
            else if (!_grant && it != held.end())
                held.erase(it);
        }
        if (_grant)
            auditGrantRolesToRole(currentClientOrNull(), target, roles);
        else
            auditRevokeRolesFromRole(currentClientOrNull(), target, roles);
        // Written even if the loop changed nothing, so the write concern applies and the cache is
        // emptied in that case too.
        return updateRoleAndInvalidate(authzManager, target, setDocument("roles", roleNamesToArray(held)),
                                       writeConcern);
    }

    const bool _grant;
    const char* const _helpText;
    const char* const _lockDescription;
};

CmdChangeRolesOfRole cmdGrantRolesToRole("grantRolesToRole", true, "Grants roles to another role.",
                                         "Grant roles to role");
CmdChangeRolesOfRole cmdRevokeRolesFromRole("revokeRolesFromRole", false, "Revokes roles from another role.",
                                            "Revoke roles from role");

// Removes every reference the pull selects from the users, then from the
// roles, then the role documents the removal query selects; the cache is
// emptied after each write. The stage texts name what was reached.
struct DropStages {
    // The reason of the failed write is appended directly, so each text has to end with its own
    // colon and space.
    std::string usersFailed;
    std::string rolesFailed;
    std::string removalFailed;
};

// The order matters for repeating a failed drop. References go first and the role documents last,
// so after a failure the roles still exist and the same command finds them again. Were the
// documents removed first, dropRole would stop at its lookup and the leftover references would
// stay. The caller must hold the update lock.
Status dropRolesInStages(AuthorizationManager* authzManager, const BSONObj& referenceQuery, const BSONObj& pull,
                         const BSONObj& removalQuery, const BSONObj& writeConcern, const DropStages& stages,
                         const std::function<void()>& audit, int* numRemoved) {
    // One update document serves users and roles alike, as both keep their references in an array
    // called "roles".
    BSONObjBuilder update;
    update.append("$pull", pull);
    const BSONObj pullUpdate = update.obj();
    int numUpdated = 0;
    Status status =
        authzManager->updateAuthzDocument(authz::usersNs, referenceQuery, pullUpdate, false, true, writeConcern,
                                          &numUpdated);
    // Emptied before the status is looked at: an update over many users may have changed some of
    // them before it failed, and cached users would go on with the old roles.
    authzManager->invalidateUserCache();
    if (!status.isOK())
        return stageFailure(status, ErrorCode::UserModificationFailed, stages.usersFailed);
    status = authzManager->updateAuthzDocument(authz::rolesNs, referenceQuery, pullUpdate, false, true,
                                               writeConcern, &numUpdated);
    authzManager->invalidateUserCache();
    if (!status.isOK())
        return stageFailure(status, ErrorCode::RoleModificationFailed, stages.rolesFailed);
    // Called after both kinds of references are gone and just before the removal, so a drop that
    // fails in an earlier stage leaves no audit entry of a dropped role.
    audit();
    status = authzManager->removeRoleDocuments(removalQuery, writeConcern, numRemoved);
    authzManager->invalidateUserCache();
    // Unlike the stages before, the code is passed on unchanged, UnknownError included; just the
    // text is put in front.
    if (!status.isOK())
        return Status(status.code(), stages.removalFailed + status.reason());
    return Status::OK();
}

class CmdDropRole final : public UserManagementCommand {
public:
    CmdDropRole() : UserManagementCommand("dropRole") {}
    void help(std::ostream& help) const override {
        help << "Drops a single role.  Before deleting the role completely it must remove it from any users or "
                "roles that reference it.  If any errors occur in the middle of that process it's possible to be "
                "left in a state where the role has been removed from some user/roles but otherwise still "
                "exists.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        RoleName role;
        BSONObj writeConcern;
        // Parsed for the role's database, on which the right to drop is needed. Rights on the
        // users and roles that refer to it are not asked.
        const Status status = auth::parseDropRoleArguments(cmdObj, dbname, &role, &writeConcern);
        if (!status.isOK())
            return status;
        if (!isAuthorizedOnDatabase(client, role.getDB(), ActionType::dropRole)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to drop roles from the " + role.getDB().toString() + " database");
        }
        return Status::OK();
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        Status status = lockForUserManagement(&lock, authzManager, "Drop role");
        if (!status.isOK())
            return status;
        RoleName role;
        BSONObj writeConcern;
        status = auth::parseDropRoleArguments(cmdObj, dbname, &role, &writeConcern);
        if (!status.isOK())
            return status;
        // Comes before the first stage, so a refused drop has not touched any reference.
        status = refuseBuiltinRole(role);
        if (!status.isOK())
            return status;
        BSONObj description;
        // A role that can't be described ends the command before users are changed.
        status = authzManager->getRoleDescription(role, false, &description);
        if (!status.isOK())
            return status;

        const BSONObj reference = roleReference(role);
        // $elemMatch requires name and database to match in the same array entry. Two separate
        // conditions would also select a user who holds the same name from another database and
        // some other role from this one.
        BSONObjBuilder elemMatch;
        elemMatch.append("$elemMatch", reference);
        BSONObjBuilder referenceQuery;
        referenceQuery.append("roles", elemMatch.obj());
        BSONObjBuilder pull;
        // $pull takes out the entries that match the reference and leaves the user's or role's
        // other roles in place.
        pull.append("roles", reference);
        const std::string fullName = role.getFullName();
        const DropStages stages{
            "Failed to remove role " + fullName + " from all users: ",
            "Removed role " + fullName + " from all users but failed to remove from all roles: ",
            "Removed role " + fullName + " from all users and roles but failed to actually delete the role itself: "};
        int numRemoved = 0;
        // The same reference object serves as removal query, because a role document carries its
        // name and database in the same fields.
        status = dropRolesInStages(authzManager, referenceQuery.obj(), pull.obj(), reference, writeConcern, stages,
                                   [&] { auditDropRole(currentClientOrNull(), role); }, &numRemoved);
        if (!status.isOK())
            return status;
        // The role was found above, so a count of 0 means that its document was no longer there
        // when the removal ran. The references are gone by then, and the caller is told that
        // nothing was removed.
        if (numRemoved == 0)
            return Status(ErrorCode::RoleNotFound, "Role '" + fullName + "' not found");
        return Status::OK();
    }
} cmdDropRole;

// Works like dropRole with the database as the sole criterion: references to the database's roles
// go first, in whichever user or role they occur, then the role documents.
class CmdDropAllRolesFromDatabase final : public UserManagementCommand {
public:
    CmdDropAllRolesFromDatabase() : UserManagementCommand("dropAllRolesFromDatabase") {}
    void help(std::ostream& help) const override {
        help << "Drops all roles from the given database.  Before deleting the roles completely it must remove "
                "them from any users or other roles that reference them.  If any errors occur in the middle of "
                "that process it's possible to be left in a state where the roles have been removed from some "
                "user/roles but otherwise still exist.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj&) override {
        // The command has no target besides the database it is sent to, so the request itself need
        // not be parsed here.
        if (!isAuthorizedOnDatabase(client, dbname, ActionType::dropRole))
            return Status(ErrorCode::Unauthorized, "Not authorized to drop roles from the " + dbname + " database");
        return Status::OK();
    }
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder& result) override {
        int numRemoved = 0;
        const Status status = dropAllRoles(dbname, cmdObj, &numRemoved);
        // "n" is the number of role documents removed. A database without roles gives 0 and still
        // succeeds, whereas dropRole treats a count of 0 as an error.
        if (status.isOK())
            result.append("n", numRemoved);
        return status;
    }

private:
    Status dropAllRoles(const std::string& dbname, const BSONObj& cmdObj, int* numRemoved) {
        BSONObj writeConcern;
        Status status = auth::parseDropAllRolesArguments(cmdObj, &writeConcern);
        if (!status.isOK())
            return status;
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, "Drop roles from database");
        if (!status.isOK())
            return status;

        BSONObjBuilder referenceQuery;
        // One field is compared, so a dotted path is enough and no $elemMatch is needed: a
        // document is selected if at least one of its role entries belongs to the database.
        referenceQuery.append("roles." + authz::roleDbFieldName, dbname);
        BSONObjBuilder ofDatabase;
        ofDatabase.append(authz::roleDbFieldName, dbname);
        // Used twice: inside $pull it selects array entries of this database, and as removal query
        // it selects the role documents of this database.
        const BSONObj databaseRoles = ofDatabase.obj();
        BSONObjBuilder pull;
        pull.append("roles", databaseRoles);
        const std::string quoted = "\"" + dbname + "\"";
        const DropStages stages{
            "Failed to remove roles from " + quoted + " db from all users: ",
            "Failed to remove roles from " + quoted + " db from all roles: ",
            "Removed roles from " + quoted +
                " db  from all users and roles but failed to actually delete those roles themselves: "};
        return dropRolesInStages(authzManager, referenceQuery.obj(), pull.obj(), databaseRoles, writeConcern, stages,
                                 [&] { auditDropAllRolesFromDatabase(currentClientOrNull(), dbname); },
                                 numRemoved);
    }
} cmdDropAllRolesFromDatabase;

class CmdRolesInfo final : public UserManagementCommand {
public:
    // The sole read-only command here. It takes no update lock, and slaveOk marks it as allowed on
    // a secondary.
    CmdRolesInfo() : UserManagementCommand("rolesInfo", {.slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "Returns information about roles.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::RolesInfoArguments args;
        const Status status = auth::parseRolesInfoArguments(cmdObj, dbname, &args);
        if (!status.isOK())
            return status;
        // A request for a whole database needs viewRole on it and has no exception for roles the
        // caller holds, unlike the list of names below.
        if (args.allForDB) {
            if (isAuthorizedOnDatabase(client, dbname, ActionType::viewRole))
                return Status::OK();
            return Status(ErrorCode::Unauthorized, "Not authorized to view roles from the " + dbname + " database");
        }
        AuthorizationSession* const session = client->getAuthorizationSession();
        for (const RoleName& role : args.roleNames) {
            // Callers may look at roles they hold themselves without viewRole. For other roles the
            // right is asked on each role's own database, and a single refusal fails the whole
            // request.
            if (session->isAuthenticatedAsUserWithRole(role))
                continue;
            if (!isAuthorizedOnDatabase(client, role.getDB(), ActionType::viewRole)) {
                return Status(ErrorCode::Unauthorized,
                              "Not authorized to view roles from the " + role.getDB().toString() + " database");
            }
        }
        return Status::OK();
    }
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder& result) override {
        // The list is built apart from the reply, so an error halfway through leaves no partial
        // "roles" array in it.
        BSONArrayBuilder roles;
        const Status status = listRoles(dbname, cmdObj, &roles);
        if (status.isOK())
            result.appendArray("roles", roles.arr());
        return status;
    }

private:
    Status listRoles(const std::string& dbname, const BSONObj& cmdObj, BSONArrayBuilder* roles) {
        auth::RolesInfoArguments args;
        Status status = auth::parseRolesInfoArguments(cmdObj, dbname, &args);
        if (!status.isOK())
            return status;
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        // Checked before any role is read; the failure is returned as it comes.
        status = requireInfoCommandSchema(authzManager);
        if (!status.isOK())
            return status;
        if (args.allForDB) {
            std::vector<BSONObj> descriptions;
            // showBuiltinRoles matters just in this branch: a request by name describes the named
            // role, built in or not.
            status = authzManager->getRoleDescriptionsForDB(dbname, args.showPrivileges, args.showBuiltinRoles,
                                                            &descriptions);
            if (!status.isOK())
                return status;
            for (const BSONObj& description : descriptions)
                roles->append(description);
            return Status::OK();
        }
        for (const RoleName& role : args.roleNames) {
            BSONObj description;
            status = authzManager->getRoleDescription(role, args.showPrivileges, &description);
            // A name that does not exist is left out of the answer instead of failing it. Asking
            // for two roles of which one exists gives an array of one; other errors end the
            // command.
            if (status.code() == ErrorCode::RoleNotFound)
                continue;
            if (!status.isOK())
                return status;
            roles->append(description);
        }
        return Status::OK();
    }
} cmdRolesInfo;

}  // namespace role_commands
}  // namespace telvo
