#include "telvo/db/auth/user_management_commands_parser.h"

#include "telvo/bson/bson_extract.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/foundation/error_codes.h"

namespace telvo::auth {

namespace {

template <typename Name>
Status parseNameElement(const BSONElement& element, StringData dbname, StringData nameField, Name* parsed) {
    if (element.type() == String) {
        *parsed = Name(element.str(), dbname);
        return Status::OK();
    }
    if (element.type() != Object)
        return Status(ErrorCode::BadValue, "User and role names must be either strings or objects");
    const BSONObj nameObj = element.embeddedObject();
    std::string name;
    std::string db;
    Status status = bsonExtractStringField(nameObj, nameField, &name);
    if (!status.isOK())
        return status;
    status = bsonExtractStringField(nameObj, authz::userDbFieldName, &db);
    if (!status.isOK())
        return status;
    *parsed = Name(name, db);
    return Status::OK();
}

template <typename Name>
Status parseNameArray(const BSONObj& array, StringData dbname, StringData nameField, std::vector<Name>* parsed) {
    BSONObjIterator it(array);
    while (it.hasMore()) {
        Name name;
        const Status status = parseNameElement(it.next(), dbname, nameField, &name);
        if (!status.isOK())
            return status;
        parsed->push_back(name);
    }
    return Status::OK();
}

// What a challenge-response digest looks like: 32 lower-case hexadecimal
// characters, the form passwordDigest writes and authentication compares.
bool isPasswordDigest(StringData text) {
    constexpr StringData::size_type kPasswordDigestLength = 32;
    if (text.size() != kPasswordDigestLength)
        return false;
    for (StringData::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The command field's string value.
Status extractCommandName(const BSONObj& cmdObj, StringData cmdName, std::string* value) {
    return bsonExtractStringField(cmdObj, cmdName, value);
}

// The named field as an array; its status when missing or of another type.
Status extractArray(const BSONObj& cmdObj, StringData field, BSONArray* array) {
    BSONElement element;
    const Status status = bsonExtractTypedField(cmdObj, field, Array, &element);
    if (status.isOK())
        *array = BSONArray(element.embeddedObject());
    return status;
}

// Allowed-field check, then the write concern.
Status checkFieldsAndWriteConcern(const BSONObj& cmdObj, StringData cmdName,
                                  const std::unordered_set<std::string>& allowed, BSONObj* writeConcern) {
    const Status status = checkAllowedFields(cmdObj, cmdName, allowed);
    if (!status.isOK())
        return status;
    return extractWriteConcern(cmdObj, writeConcern);
}

// The whole database for a value of 1, else an array of names or one name.
template <typename Name>
Status parseInfoTarget(const BSONElement& value, StringData dbname, StringData nameField, bool* allForDB,
                       std::vector<Name>* names) {
    if (value.numberInt() == 1) {
        *allForDB = true;
        return Status::OK();
    }
    if (value.type() == Array)
        return parseNameArray(value.embeddedObject(), dbname, nameField, names);
    Name name;
    const Status status = parseNameElement(value, dbname, nameField, &name);
    if (status.isOK())
        names->push_back(name);
    return status;
}

// The "roles" array when given: *hasRoles tells whether it was.
Status parseOptionalRoleNames(const BSONObj& cmdObj, StringData dbname, std::vector<RoleName>* roles,
                              bool* hasRoles) {
    if (!cmdObj.hasFieldNamed("roles"))
        return Status::OK();
    BSONArray array;
    Status status = extractArray(cmdObj, "roles", &array);
    if (status.isOK())
        status = parseNameArray(array, dbname, authz::roleNameFieldName, roles);
    if (status.isOK())
        *hasRoles = true;
    return status;
}

}  // namespace

Status checkAllowedFields(const BSONObj& cmdObj, StringData cmdName,
                          const std::unordered_set<std::string>& validFieldNames) {
    BSONObjIterator it(cmdObj);
    while (it.hasMore()) {
        const std::string field = it.next().fieldNameSlice().toString();
        if (field != cmdName && !validFieldNames.count(field)) {
            return Status(ErrorCode::BadValue,
                          "\"" + field + "\" is not a valid argument to " + cmdName.toString());
        }
    }
    return Status::OK();
}

Status extractWriteConcern(const BSONObj& cmdObj, BSONObj* writeConcern) {
    BSONElement element;
    const Status status = bsonExtractTypedField(cmdObj, "writeConcern", Object, &element);
    if (status.code() == ErrorCode::NoSuchKey) {
        *writeConcern = BSONObj();
        return Status::OK();
    }
    if (!status.isOK())
        return status;
    *writeConcern = element.embeddedObject().getOwned();
    return Status::OK();
}

Status parseUserNameArray(const BSONArray& usersArray, StringData dbname, std::vector<UserName>* parsedUserNames) {
    return parseNameArray(usersArray, dbname, authz::userNameFieldName, parsedUserNames);
}

Status parseRoleNameArray(const BSONArray& rolesArray, StringData dbname, std::vector<RoleName>* parsedRoleNames) {
    return parseNameArray(rolesArray, dbname, authz::roleNameFieldName, parsedRoleNames);
}

Status parsePrivilegeArray(const BSONArray& privileges, PrivilegeVector* parsedPrivileges) {
    BSONObjIterator it(privileges);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (element.type() != Object)
            return Status(ErrorCode::FailedToParse, "Elements in privilege arrays must be objects");
        ParsedPrivilege parsed;
        std::string message;
        if (!parsed.parseBSON(element.embeddedObject(), &message) || !parsed.isValid(&message))
            return Status(ErrorCode::FailedToParse, message);
        Privilege privilege{ResourcePattern(), ActionSet()};
        if (!ParsedPrivilege::toPrivilege(parsed, &privilege, &message))
            return Status(ErrorCode::FailedToParse, message);
        parsedPrivileges->push_back(privilege);
    }
    return Status::OK();
}

Status parseUserDefinitionArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    UserDefinitionArguments* parsedArgs) {
    Status status = checkFieldsAndWriteConcern(
        cmdObj, cmdName, {"customData", "digestPassword", "pwd", "roles", "writeConcern"},
        &parsedArgs->writeConcern);
    if (!status.isOK())
        return status;
    std::string userName;
    status = extractCommandName(cmdObj, cmdName, &userName);
    if (!status.isOK())
        return status;
    parsedArgs->userName = UserName(userName, dbname);

    if (cmdObj.hasFieldNamed("pwd")) {
        std::string password;
        status = bsonExtractStringField(cmdObj, "pwd", &password);
        if (!status.isOK())
            return status;
        if (password.empty())
            return Status(ErrorCode::BadValue, "User passwords must not be empty");
        bool digestPassword = true;
        status = bsonExtractBooleanFieldWithDefault(cmdObj, "digestPassword", true, &digestPassword);
        if (!status.isOK())
            return status;
        // A client that digests the password itself sends the digest; any
        // other text stored as the credential would keep a clear-text
        // password and never authenticate.
        if (!digestPassword && !isPasswordDigest(password)) {
            return Status(ErrorCode::BadValue,
                          "With \"digestPassword\" false, \"pwd\" must be a password digest of 32 lower-case "
                          "hexadecimal characters");
        }
        parsedArgs->hashedPassword = digestPassword ? passwordDigest(userName, password) : password;
        parsedArgs->hasHashedPassword = true;
    }
    if (cmdObj.hasFieldNamed("customData")) {
        BSONElement customData;
        status = bsonExtractTypedField(cmdObj, "customData", Object, &customData);
        if (!status.isOK())
            return status;
        parsedArgs->customData = customData.embeddedObject();
        parsedArgs->hasCustomData = true;
    }
    return parseOptionalRoleNames(cmdObj, dbname, &parsedArgs->roles, &parsedArgs->hasRoles);
}

namespace {

// The drop commands: allowed fields, the command field's string, the write
// concern.
template <typename Name>
Status parseDropArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname, Name* parsedName,
                          BSONObj* parsedWriteConcern) {
    Status status = checkAllowedFields(cmdObj, cmdName, {"writeConcern"});
    if (!status.isOK())
        return status;
    std::string name;
    status = extractCommandName(cmdObj, cmdName, &name);
    if (!status.isOK())
        return status;
    status = extractWriteConcern(cmdObj, parsedWriteConcern);
    if (!status.isOK())
        return status;
    *parsedName = Name(name, dbname);
    return Status::OK();
}

}  // namespace

Status parseDropUserArguments(const BSONObj& cmdObj, StringData dbname, UserName* parsedUserName,
                              BSONObj* parsedWriteConcern) {
    return parseDropArguments(cmdObj, "dropUser", dbname, parsedUserName, parsedWriteConcern);
}

Status parseDropRoleArguments(const BSONObj& cmdObj, StringData dbname, RoleName* parsedRoleName,
                              BSONObj* parsedWriteConcern) {
    return parseDropArguments(cmdObj, "dropRole", dbname, parsedRoleName, parsedWriteConcern);
}

Status parseDropAllUsersArguments(const BSONObj& cmdObj, BSONObj* parsedWriteConcern) {
    return checkFieldsAndWriteConcern(cmdObj, "dropAllUsersFromDatabase", {"writeConcern"}, parsedWriteConcern);
}

Status parseDropAllRolesArguments(const BSONObj& cmdObj, BSONObj* parsedWriteConcern) {
    return checkFieldsAndWriteConcern(cmdObj, "dropAllRolesFromDatabase", {"writeConcern"}, parsedWriteConcern);
}

Status parseRoleGrantArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                               std::string* parsedName, std::vector<RoleName>* parsedRoleNames,
                               BSONObj* parsedWriteConcern) {
    Status status = checkFieldsAndWriteConcern(cmdObj, cmdName, {"roles", "writeConcern"}, parsedWriteConcern);
    if (!status.isOK())
        return status;
    status = extractCommandName(cmdObj, cmdName, parsedName);
    if (!status.isOK())
        return status;
    BSONArray roles;
    status = extractArray(cmdObj, "roles", &roles);
    if (status.isOK())
        status = parseRoleNameArray(roles, dbname, parsedRoleNames);
    if (!status.isOK())
        return status;
    if (parsedRoleNames->empty()) {
        return Status(ErrorCode::BadValue,
                      cmdName.toString() + " command requires a non-empty \"roles\" array");
    }
    return Status::OK();
}

Status parseRoleDefinitionArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    RoleDefinitionArguments* parsedArgs) {
    Status status = checkFieldsAndWriteConcern(cmdObj, cmdName, {"privileges", "roles", "writeConcern"},
                                               &parsedArgs->writeConcern);
    if (!status.isOK())
        return status;
    std::string roleName;
    status = extractCommandName(cmdObj, cmdName, &roleName);
    if (!status.isOK())
        return status;
    parsedArgs->roleName = RoleName(roleName, dbname);
    if (cmdObj.hasFieldNamed("privileges")) {
        BSONArray privileges;
        status = extractArray(cmdObj, "privileges", &privileges);
        if (status.isOK())
            status = parsePrivilegeArray(privileges, &parsedArgs->privileges);
        if (!status.isOK())
            return status;
        parsedArgs->hasPrivileges = true;
    }
    return parseOptionalRoleNames(cmdObj, dbname, &parsedArgs->roles, &parsedArgs->hasRoles);
}

Status parsePrivilegeGrantArguments(const BSONObj& cmdObj, StringData cmdName, StringData dbname,
                                    RoleName* parsedRoleName, PrivilegeVector* parsedPrivileges,
                                    BSONObj* parsedWriteConcern) {
    Status status =
        checkFieldsAndWriteConcern(cmdObj, cmdName, {"privileges", "writeConcern"}, parsedWriteConcern);
    if (!status.isOK())
        return status;
    std::string roleName;
    status = extractCommandName(cmdObj, cmdName, &roleName);
    if (!status.isOK())
        return status;
    *parsedRoleName = RoleName(roleName, dbname);
    BSONArray privileges;
    status = extractArray(cmdObj, "privileges", &privileges);
    if (status.isOK())
        status = parsePrivilegeArray(privileges, parsedPrivileges);
    if (!status.isOK())
        return status;
    if (parsedPrivileges->empty()) {
        return Status(ErrorCode::BadValue,
                      cmdName.toString() + " command requires a non-empty \"privileges\" array");
    }
    return Status::OK();
}

namespace {

// usersInfo and rolesInfo: the target, then "showPrivileges" and the
// command's second flag, both false by default.
template <typename Name>
Status parseInfoArguments(const BSONObj& cmdObj, StringData cmdName, StringData secondFlagName, StringData dbname,
                          StringData nameField, bool* allForDB, std::vector<Name>* names, bool* showPrivileges,
                          bool* secondFlag) {
    Status status = checkAllowedFields(cmdObj, cmdName, {"showPrivileges", secondFlagName.toString()});
    if (!status.isOK())
        return status;
    status = parseInfoTarget(cmdObj.getField(cmdName), dbname, nameField, allForDB, names);
    if (!status.isOK())
        return status;
    status = bsonExtractBooleanFieldWithDefault(cmdObj, "showPrivileges", false, showPrivileges);
    if (!status.isOK())
        return status;
    return bsonExtractBooleanFieldWithDefault(cmdObj, secondFlagName, false, secondFlag);
}

}  // namespace

Status parseUsersInfoArguments(const BSONObj& cmdObj, StringData dbname, UsersInfoArguments* parsedArgs) {
    return parseInfoArguments(cmdObj, "usersInfo", "showCredentials", dbname, authz::userNameFieldName,
                              &parsedArgs->allForDB, &parsedArgs->userNames, &parsedArgs->showPrivileges,
                              &parsedArgs->showCredentials);
}

Status parseRolesInfoArguments(const BSONObj& cmdObj, StringData dbname, RolesInfoArguments* parsedArgs) {
    return parseInfoArguments(cmdObj, "rolesInfo", "showBuiltinRoles", dbname, authz::roleNameFieldName,
                              &parsedArgs->allForDB, &parsedArgs->roleNames, &parsedArgs->showPrivileges,
                              &parsedArgs->showBuiltinRoles);
}

Status parseAuthSchemaUpgradeArguments(const BSONObj& cmdObj, int* maxSteps, bool* shouldUpgradeShards,
                                       BSONObj* parsedWriteConcern) {
    Status status = checkAllowedFields(cmdObj, "authSchemaUpgrade", {"maxSteps", "upgradeShards", "writeConcern"});
    if (!status.isOK())
        return status;
    status = bsonExtractBooleanFieldWithDefault(cmdObj, "upgradeShards", true, shouldUpgradeShards);
    if (!status.isOK())
        return status;
    long long steps = 0;
    status = bsonExtractIntegerFieldWithDefault(cmdObj, "maxSteps", 2, &steps);
    if (!status.isOK())
        return status;
    if (steps < 1 || steps > 2) {
        return Status(ErrorCode::BadValue,
                      "Legal values for \"maxSteps\" are at least 1 and no more than 2; found " +
                          std::to_string(steps));
    }
    *maxSteps = static_cast<int>(steps);
    return extractWriteConcern(cmdObj, parsedWriteConcern);
}

}  // namespace telvo::auth
