#include "telvo/db/commands/user_management_commands.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace user_management_detail {

constexpr StringData kAdminDb = "admin";

template <typename Roles>
BSONArray roleReferencesArray(const Roles& roles) {
    BSONArrayBuilder array;
    for (const RoleName& role : roles) {
        BSONObjBuilder reference;
        reference.append(authz::roleNameFieldName, role.getRole());
        reference.append(authz::roleDbFieldName, role.getDB());
        array.append(reference.obj());
    }
    return BSONArray(array.arr());
}

}  // namespace user_management_detail

bool UserManagementCommand::run(const std::string& dbname, BSONObj& cmdObj, int, std::string&,
                                BSONObjBuilder& result, bool) {
    return appendCommandStatus(result, runCommand(dbname, cmdObj, result));
}

bool isAuthorizedOnDatabase(ClientBasic* client, StringData dbname, const ActionType& action) {
    return client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
        ResourcePattern::forDatabaseName(dbname), action);
}

bool isAuthorizedOnCluster(ClientBasic* client, const ActionType& action) {
    return client->getAuthorizationSession()->isAuthorizedForActionsOnResource(
        ResourcePattern::forClusterResource(), action);
}

Status lockAuthzDataForUpdate(AuthzUpdateLockGuard* guard, StringData why) {
    if (guard->tryLock(why))
        return Status::OK();
    return Status(ErrorCode::LockBusy, "Could not lock auth data update lock.");
}

Status lockForUserManagement(AuthzUpdateLockGuard* guard, AuthorizationManager* authzManager, StringData why) {
    const Status status = lockAuthzDataForUpdate(guard, why);
    if (!status.isOK())
        return status;
    return requireUserManagementSchema(authzManager);
}

Status requireUserManagementSchema(AuthorizationManager* authzManager) {
    const int version = authzManager->getAuthorizationVersion();
    if (version != AuthorizationManager::schemaVersionCurrent) {
        return Status(ErrorCode::AuthSchemaIncompatible,
                      "User and role management commands require auth data to have schema version " +
                          std::to_string(AuthorizationManager::schemaVersionCurrent) + " but found " +
                          std::to_string(version));
    }
    return authzManager->ensureSchemaVersionDocument();
}

Status requireInfoCommandSchema(AuthorizationManager* authzManager) {
    const int version = authzManager->getAuthorizationVersion();
    if (version != AuthorizationManager::schemaVersionCurrent &&
        version != AuthorizationManager::schemaVersionUpgrading) {
        return Status(ErrorCode::AuthSchemaIncompatible,
                      "The usersInfo and rolesInfo commands require auth data to have schema version " +
                          std::to_string(AuthorizationManager::schemaVersionCurrent) + " or " +
                          std::to_string(AuthorizationManager::schemaVersionUpgrading) + " but found " +
                          std::to_string(version));
    }
    return Status::OK();
}

Status checkMayGrantRoles(AuthorizationSession* session, const std::vector<RoleName>& roles) {
    for (const RoleName& role : roles) {
        if (!session->isAuthorizedToGrantRole(role))
            return Status(ErrorCode::Unauthorized, "Not authorized to grant role: " + role.getFullName());
    }
    return Status::OK();
}

Status checkMayRevokeRoles(AuthorizationSession* session, const std::vector<RoleName>& roles) {
    for (const RoleName& role : roles) {
        if (!session->isAuthorizedToRevokeRole(role))
            return Status(ErrorCode::Unauthorized, "Not authorized to revoke role: " + role.getFullName());
    }
    return Status::OK();
}

Status checkMayGrantPrivileges(AuthorizationSession* session, const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges) {
        const Status status = session->checkAuthorizedToGrantPrivilege(privilege);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status checkMayRevokePrivileges(AuthorizationSession* session, const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges) {
        const Status status = session->checkAuthorizedToRevokePrivilege(privilege);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status validateRolesForRole(const RoleName& role, std::vector<RoleName> rolesToAdd,
                            AuthorizationManager* authzManager) {
    for (const RoleName& granted : rolesToAdd) {
        if (granted == role) {
            return Status(ErrorCode::InvalidRoleModification,
                          "Cannot grant role " + role.getFullName() + " to itself.");
        }
        if (role.getDB() != user_management_detail::kAdminDb && granted.getDB() != role.getDB()) {
            return Status(ErrorCode::InvalidRoleModification,
                          "Roles on the '" + role.getDB().toString() +
                              "' database cannot be granted roles from other databases");
        }
        BSONObj description;
        Status status = authzManager->getRoleDescription(granted, false, &description);
        if (status.code() == ErrorCode::RoleNotFound) {
            return Status(ErrorCode::RoleNotFound, "Cannot grant nonexistent role " + granted.getFullName());
        }
        if (!status.isOK())
            return status;
        std::vector<RoleName> inherited;
        status = auth::parseRoleNameArray(BSONArray(description.getObjectField("inheritedRoles")), role.getDB(),
                                          &inherited);
        if (!status.isOK())
            return status;
        for (const RoleName& indirect : inherited) {
            if (indirect == role) {
                return Status(ErrorCode::InvalidRoleModification,
                              "Granting" + granted.getFullName() + " to " + role.getFullName() +
                                  " would introduce a cycle in the role graph.");
            }
        }
    }
    return Status::OK();
}

Status validatePrivilegesForRole(const RoleName& role, const PrivilegeVector& privileges) {
    if (role.getDB() == user_management_detail::kAdminDb)
        return Status::OK();
    for (const Privilege& privilege : privileges) {
        const ResourcePattern& resource = privilege.getResourcePattern();
        const bool onOwnDatabase = (resource.isDatabasePattern() || resource.isExactNamespacePattern()) &&
            resource.databaseToMatch() == role.getDB();
        if (!onOwnDatabase) {
            return Status(ErrorCode::InvalidRoleModification,
                          "Roles on the '" + role.getDB().toString() +
                              "' database cannot be granted privileges that target other databases or the "
                              "cluster");
        }
    }
    return Status::OK();
}

Status privilegesToArray(const PrivilegeVector& privileges, BSONArray* result) {
    BSONArrayBuilder array;
    for (const Privilege& privilege : privileges) {
        ParsedPrivilege parsed;
        std::string message;
        if (!ParsedPrivilege::fromPrivilege(privilege, &parsed, &message) || !parsed.isValid(&message))
            return Status(ErrorCode::FailedToParse, message);
        array.append(parsed.toBSON());
    }
    *result = BSONArray(array.arr());
    return Status::OK();
}

BSONArray roleNamesToArray(const std::vector<RoleName>& roles) {
    return user_management_detail::roleReferencesArray(roles);
}

BSONArray roleSetToArray(const RoleNameSet& roles) {
    return user_management_detail::roleReferencesArray(roles);
}

Status fetchUserRoleSet(AuthorizationManager* authzManager, const UserName& userName, RoleNameSet* roles) {
    User* user = nullptr;
    const Status status = authzManager->acquireUser(userName, &user);
    if (!status.isOK())
        return status;
    for (RoleNameIterator it = user->getRoles(); it.more();)
        roles->insert(it.next());
    authzManager->releaseUser(user);
    return Status::OK();
}

}  // namespace telvo
