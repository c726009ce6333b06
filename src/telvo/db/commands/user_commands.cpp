// The user commands: createUser, updateUser, dropUser,
// dropAllUsersFromDatabase, grantRolesToUser, revokeRolesFromUser and
// usersInfo. Users are documents of "admin.system.users", written and read
// through the process's AuthorizationManager; every command that changes or
// removes a user evicts it from the manager's user cache after the write,
// whether the write succeeded or not, so that sessions holding it fetch it
// again at their next request.
#include <ostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/commands/user_management_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace user_commands {

constexpr StringData kExternalDb = "$external";
constexpr StringData kCredentialsField = "credentials";
constexpr StringData kPasswordDigestField = "TELVODB-CR";

// The first failure of describing each role, without privileges.
Status checkRolesExist(AuthorizationManager* authzManager, const std::vector<RoleName>& roles) {
    for (const RoleName& role : roles) {
        BSONObj description;
        const Status status = authzManager->getRoleDescription(role, false, &description);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

BSONObj userQuery(const UserName& userName) {
    BSONObjBuilder query;
    query.append(authz::userNameFieldName, userName.getUser());
    query.append(authz::userDbFieldName, userName.getDB());
    return query.obj();
}

// doc without its top-level "credentials".
BSONObj withoutCredentials(const BSONObj& doc) {
    BSONObjBuilder b;
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() != kCredentialsField)
            b.append(e);
    }
    return b.obj();
}

class CmdCreateUser final : public UserManagementCommand {
public:
    CmdCreateUser() : UserManagementCommand("createUser") {}
    void help(std::ostream& help) const override {
        help << "Adds a user to the system\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::UserDefinitionArguments args;
        const Status status = auth::parseUserDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        if (!isAuthorizedOnDatabase(client, args.userName.getDB(), ActionType::createUser)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to create users on db: " + args.userName.getDB().toString());
        }
        return checkMayGrantRoles(client->getAuthorizationSession(), args.roles);
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        auth::UserDefinitionArguments args;
        Status status = auth::parseUserDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        if (args.userName.getDB() == "local")
            return Status(ErrorCode::BadValue, "Cannot create users in the local database");
        if (!args.hasHashedPassword && args.userName.getDB() != kExternalDb) {
            return Status(ErrorCode::BadValue,
                          "Must provide a 'pwd' field for all user documents, except those with '$external' as "
                          "the user's source db");
        }
        if (!args.hasRoles)
            return Status(ErrorCode::BadValue, "\"createUser\" command requires a \"roles\" array");

        BSONObjBuilder userDoc;
        userDoc.append("_id", args.userName.getDB().toString() + "." + args.userName.getUser().toString());
        userDoc.append(authz::userNameFieldName, args.userName.getUser());
        userDoc.append(authz::userDbFieldName, args.userName.getDB());
        BSONObjBuilder credentials(userDoc.subobjStart(kCredentialsField));
        if (args.hasHashedPassword)
            credentials.append(kPasswordDigestField, args.hashedPassword);
        else
            credentials.append("external", true);
        credentials.done();
        if (args.hasCustomData)
            userDoc.append("customData", args.customData);
        userDoc.appendArray("roles", roleNamesToArray(args.roles));
        const BSONObj userObj = userDoc.obj();
        status = V2UserDocumentParser::checkValidUserDocument(userObj);
        if (!status.isOK())
            return status;

        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, "Create user");
        if (!status.isOK())
            return status;
        status = checkRolesExist(authzManager, args.roles);
        if (!status.isOK())
            return status;
        auditCreateUser(currentClientOrNull(), args.userName, args.hasHashedPassword,
                        args.hasCustomData ? &args.customData : nullptr, args.roles);
        return authzManager->insertUserDocument(userObj, args.writeConcern);
    }
} cmdCreateUser;

class CmdUpdateUser final : public UserManagementCommand {
public:
    CmdUpdateUser() : UserManagementCommand("updateUser") {}
    void help(std::ostream& help) const override {
        help << "Used to update a user, for example to change its password\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::UserDefinitionArguments args;
        const Status status = auth::parseUserDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        AuthorizationSession* const session = client->getAuthorizationSession();
        const UserName& user = args.userName;
        if (args.hasHashedPassword && !session->isAuthorizedToChangeOwnPasswordAsUser(user) &&
            !isAuthorizedOnDatabase(client, user.getDB(), ActionType::changePassword)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to change password of user: " + user.getFullName());
        }
        if (args.hasCustomData && !session->isAuthorizedToChangeOwnCustomDataAsUser(user) &&
            !isAuthorizedOnDatabase(client, user.getDB(), ActionType::changeCustomData)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to change customData of user: " + user.getFullName());
        }
        if (args.hasRoles) {
            if (!session->isAuthorizedForActionsOnResource(ResourcePattern::forAnyNormalResource(),
                                                           ActionType::revokeRole)) {
                return Status(ErrorCode::Unauthorized,
                              "In order to use updateUser to set roles array, must be authorized to revoke any "
                              "role in the system");
            }
            return checkMayGrantRoles(session, args.roles);
        }
        return Status::OK();
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        auth::UserDefinitionArguments args;
        Status status = auth::parseUserDefinitionArguments(cmdObj, name, dbname, &args);
        if (!status.isOK())
            return status;
        if (!args.hasHashedPassword && !args.hasCustomData && !args.hasRoles)
            return Status(ErrorCode::BadValue, "Must specify at least one field to update in updateUser");

        BSONObjBuilder setBody;
        if (args.hasHashedPassword)
            setBody.append(kCredentialsField.toString() + "." + kPasswordDigestField.toString(), args.hashedPassword);
        if (args.hasCustomData)
            setBody.append("customData", args.customData);
        if (args.hasRoles)
            setBody.appendArray("roles", roleNamesToArray(args.roles));
        BSONObjBuilder update;
        update.append("$set", setBody.obj());

        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        status = lockForUserManagement(&lock, authzManager, "Update user");
        if (!status.isOK())
            return status;
        if (args.hasRoles) {
            status = checkRolesExist(authzManager, args.roles);
            if (!status.isOK())
                return status;
        }
        auditUpdateUser(currentClientOrNull(), args.userName, args.hasHashedPassword,
                        args.hasCustomData ? &args.customData : nullptr, args.hasRoles ? &args.roles : nullptr);
        status = authzManager->updateUserDocument(args.userName, update.obj(), args.writeConcern);
        authzManager->invalidateUser(args.userName);
        return status;
    }
} cmdUpdateUser;

class CmdDropUser final : public UserManagementCommand {
public:
    CmdDropUser() : UserManagementCommand("dropUser") {}
    void help(std::ostream& help) const override {
        help << "Drops a single user.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        UserName userName;
        BSONObj writeConcern;
        const Status status = auth::parseDropUserArguments(cmdObj, dbname, &userName, &writeConcern);
        if (!status.isOK())
            return status;
        if (!isAuthorizedOnDatabase(client, userName.getDB(), ActionType::dropUser)) {
            return Status(ErrorCode::Unauthorized,
                          "Not authorized to drop users from the " + userName.getDB().toString() + " database");
        }
        return Status::OK();
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        Status status = lockForUserManagement(&lock, authzManager, "Drop user");
        if (!status.isOK())
            return status;
        UserName userName;
        BSONObj writeConcern;
        status = auth::parseDropUserArguments(cmdObj, dbname, &userName, &writeConcern);
        if (!status.isOK())
            return status;
        auditDropUser(currentClientOrNull(), userName);
        int numRemoved = 0;
        status = authzManager->removeUserDocuments(userQuery(userName), writeConcern, &numRemoved);
        authzManager->invalidateUser(userName);
        if (!status.isOK())
            return status;
        if (numRemoved == 0)
            return Status(ErrorCode::UserNotFound, "User '" + userName.getFullName() + "' not found");
        return Status::OK();
    }
} cmdDropUser;

class CmdDropAllUsersFromDatabase final : public UserManagementCommand {
public:
    CmdDropAllUsersFromDatabase() : UserManagementCommand("dropAllUsersFromDatabase") {}
    void help(std::ostream& help) const override {
        help << "Drops all users for a single database.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj&) override {
        if (!isAuthorizedOnDatabase(client, dbname, ActionType::dropUser))
            return Status(ErrorCode::Unauthorized, "Not authorized to drop users from the " + dbname + " database");
        return Status::OK();
    }
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder& result) override {
        int numRemoved = 0;
        const Status status = dropAllUsers(dbname, cmdObj, &numRemoved);
        if (status.isOK())
            result.append("n", numRemoved);
        return status;
    }

private:
    Status dropAllUsers(const std::string& dbname, const BSONObj& cmdObj, int* numRemoved) {
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        Status status = lockForUserManagement(&lock, authzManager, "Drop all users from database");
        if (!status.isOK())
            return status;
        BSONObj writeConcern;
        status = auth::parseDropAllUsersArguments(cmdObj, &writeConcern);
        if (!status.isOK())
            return status;
        auditDropAllUsersFromDatabase(currentClientOrNull(), dbname);
        BSONObjBuilder query;
        query.append(authz::userDbFieldName, dbname);
        status = authzManager->removeUserDocuments(query.obj(), writeConcern, numRemoved);
        authzManager->invalidateUsersOfDatabase(dbname);
        return status;
    }
} cmdDropAllUsersFromDatabase;

// grantRolesToUser and revokeRolesFromUser: they differ in the check, in
// whether the named roles join or leave the user's set, and in the audit
// hook.
class CmdChangeRolesOfUser final : public UserManagementCommand {
public:
    CmdChangeRolesOfUser(StringData name, bool grant, const char* helpText, const char* lockDescription)
        : UserManagementCommand(name), _grant(grant), _helpText(helpText), _lockDescription(lockDescription) {}
    void help(std::ostream& help) const override {
        help << _helpText << "\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        std::string userNameText;
        std::vector<RoleName> roles;
        BSONObj writeConcern;
        const Status status =
            auth::parseRoleGrantArguments(cmdObj, name, dbname, &userNameText, &roles, &writeConcern);
        if (!status.isOK())
            return status;
        AuthorizationSession* const session = client->getAuthorizationSession();
        return _grant ? checkMayGrantRoles(session, roles) : checkMayRevokeRoles(session, roles);
    }

private:
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder&) override {
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        AuthzUpdateLockGuard lock(authzManager);
        Status status = lockForUserManagement(&lock, authzManager, _lockDescription);
        if (!status.isOK())
            return status;
        std::string userNameText;
        std::vector<RoleName> roles;
        BSONObj writeConcern;
        status = auth::parseRoleGrantArguments(cmdObj, name, dbname, &userNameText, &roles, &writeConcern);
        if (!status.isOK())
            return status;
        const UserName userName(userNameText, dbname);
        RoleNameSet userRoles;
        status = fetchUserRoleSet(authzManager, userName, &userRoles);
        if (!status.isOK())
            return status;
        for (const RoleName& role : roles) {
            BSONObj description;
            status = authzManager->getRoleDescription(role, false, &description);
            if (!status.isOK())
                return status;
            if (_grant)
                userRoles.insert(role);
            else
                userRoles.erase(role);
        }
        if (_grant)
            auditGrantRolesToUser(currentClientOrNull(), userName, roles);
        else
            auditRevokeRolesFromUser(currentClientOrNull(), userName, roles);
        BSONObjBuilder rolesBody;
        rolesBody.appendArray("roles", roleSetToArray(userRoles));
        BSONObjBuilder update;
        update.append("$set", rolesBody.obj());
        status = authzManager->updateUserDocument(userName, update.obj(), writeConcern);
        authzManager->invalidateUser(userName);
        return status;
    }

    const bool _grant;
    const char* const _helpText;
    const char* const _lockDescription;
};

CmdChangeRolesOfUser cmdGrantRolesToUser("grantRolesToUser", true, "Grants roles to a user.",
                                         "Grant roles to user");
CmdChangeRolesOfUser cmdRevokeRolesFromUser("revokeRolesFromUser", false, "Revokes roles from a user.",
                                            "Revoke roles from user");

class CmdUsersInfo final : public UserManagementCommand {
public:
    CmdUsersInfo() : UserManagementCommand("usersInfo", {.slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "Returns information about users.\n";
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        auth::UsersInfoArguments args;
        const Status status = auth::parseUsersInfoArguments(cmdObj, dbname, &args);
        if (!status.isOK())
            return status;
        const Status refused(ErrorCode::Unauthorized, "Not authorized to view users from the " + dbname + " database");
        if (args.allForDB)
            return isAuthorizedOnDatabase(client, dbname, ActionType::viewUser) ? Status::OK() : refused;
        AuthorizationSession* const session = client->getAuthorizationSession();
        for (const UserName& user : args.userNames) {
            if (session->lookupUser(user))
                continue;
            if (!isAuthorizedOnDatabase(client, user.getDB(), ActionType::viewUser))
                return refused;
        }
        return Status::OK();
    }
    Status runCommand(const std::string& dbname, const BSONObj& cmdObj, BSONObjBuilder& result) override {
        BSONArrayBuilder users;
        const Status status = listUsers(dbname, cmdObj, &users);
        if (status.isOK())
            result.appendArray("users", users.arr());
        return status;
    }

private:
    Status listUsers(const std::string& dbname, const BSONObj& cmdObj, BSONArrayBuilder* users) {
        auth::UsersInfoArguments args;
        Status status = auth::parseUsersInfoArguments(cmdObj, dbname, &args);
        if (!status.isOK())
            return status;
        AuthorizationManager* const authzManager = getGlobalAuthorizationManager();
        status = requireInfoCommandSchema(authzManager);
        if (!status.isOK())
            return status;
        if (args.allForDB && args.showPrivileges) {
            return Status(ErrorCode::IllegalOperation,
                          "Can only get privilege details on exact-match usersInfo queries.");
        }
        if (args.showPrivileges) {
            for (const UserName& user : args.userNames) {
                BSONObj description;
                status = authzManager->getUserDescription(user, &description);
                if (status.code() == ErrorCode::UserNotFound)
                    continue;
                if (!status.isOK())
                    return status;
                users->append(args.showCredentials ? description : withoutCredentials(description));
            }
            return Status::OK();
        }
        // No name selects no user; the query would refuse the empty "$or".
        if (!args.allForDB && args.userNames.empty())
            return Status::OK();
        BSONObjBuilder query;
        if (args.allForDB) {
            query.append(authz::userDbFieldName, dbname);
        } else {
            BSONArrayBuilder alternatives;
            for (const UserName& user : args.userNames)
                alternatives.append(userQuery(user));
            query.appendArray("$or", alternatives.arr());
        }
        BSONObjBuilder projection;
        if (!args.showCredentials)
            projection.append(kCredentialsField, 0);
        const NamespaceString& usersNs =
            authzManager->getAuthorizationVersion() == AuthorizationManager::schemaVersionCurrent ? authz::usersNs
                                                                                                 : authz::newUsersNs;
        // A failed query fails the command: a partial list is no answer.
        return authzManager->queryAuthzDocument(usersNs, query.obj(), projection.obj(),
                                                [users](const BSONObj& doc) { users->append(doc); });
    }
} cmdUsersInfo;

}  // namespace user_commands
}  // namespace telvo
