#include "telvo/db/auth/user_document_parser.h"

#include "telvo/bson/message_stream.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

const std::string adminDbName = "admin";
const std::string rolesFieldName = "roles";
const std::string inheritedPrivilegesFieldName = "inheritedPrivileges";
const std::string otherDbRolesFieldName = "otherDBRoles";
const std::string readOnlyFieldName = "readOnly";
const std::string credentialsFieldName = "credentials";
const std::string roleObjectRoleFieldName = "role";
const std::string roleObjectDbFieldName = "db";
const std::string crCredentialFieldName = "TELVODB-CR";
const std::string externalCredentialFieldName = "external";
const std::string externalDbName = "$external";

bool isNonEmptyString(const BSONElement& element) {
    return element.type() == String && element.valuestrsize() > 1;
}

std::string stringFieldOrEmpty(const BSONObj& doc, const std::string& field) {
    const BSONElement element = doc.getField(field);
    return element.type() == String ? element.str() : std::string();
}

// Adds each string of the array as a role on dbname.
Status addV1RolesFromArray(User* user, const BSONElement& roles, StringData dbname) {
    static const char* const kNotStrings = "Roles in V1 user documents must be enumerated in an array of strings.";
    if (roles.type() != Array)
        return Status(ErrorCode::TypeMismatch, kNotStrings);
    BSONObjIterator it(roles.embeddedObject());
    while (it.hasMore()) {
        const BSONElement role = it.next();
        if (role.type() != String)
            return Status(ErrorCode::TypeMismatch, kNotStrings);
        user->addRole(RoleName(role.str(), dbname));
    }
    return Status::OK();
}

}  // namespace

std::string V1UserDocumentParser::readUserName(const BSONObj& privDoc) {
    return stringFieldOrEmpty(privDoc, authz::v1UserNameFieldName);
}

Status V1UserDocumentParser::initializeCredentials(User* user, const BSONObj& privDoc) {
    User::Credentials credentials;
    const BSONElement password = privDoc.getField(authz::passwordFieldName);
    const BSONElement userSource = privDoc.getField(authz::v1UserSourceFieldName);
    if (!password.eoo()) {
        credentials.password = password.String();
    } else if (!userSource.eoo()) {
        if (userSource.String() != externalDbName) {
            return Status(ErrorCode::UnsupportedFormat,
                          "Cannot extract credentials from user documents without a password and with "
                          "userSource != \"$external\"");
        }
        credentials.isExternal = true;
    } else {
        return Status(ErrorCode::UnsupportedFormat,
                      "Invalid user document: must have one of \"pwd\" and \"userSource\"");
    }
    user->setCredentials(credentials);
    return Status::OK();
}

Status V1UserDocumentParser::initializeRoles(User* user, const BSONObj& privDoc, StringData dbname) {
    const BSONElement roles = privDoc.getField(rolesFieldName);
    if (roles.eoo()) {
        const bool readOnly = privDoc.getField(readOnlyFieldName).trueValue();
        if (dbname == adminDbName)
            user->addRole(RoleName(readOnly ? v1AdminReadRoleName : v1AdminReadWriteRoleName, adminDbName));
        else
            user->addRole(RoleName(readOnly ? v1ReadRoleName : v1ReadWriteRoleName, dbname));
        return Status::OK();
    }
    if (privDoc.hasFieldNamed(readOnlyFieldName)) {
        return Status(ErrorCode::UnsupportedFormat,
                      "User documents may not contain both \"readonly\" and \"roles\" fields");
    }
    Status status = addV1RolesFromArray(user, roles, dbname);
    if (!status.isOK())
        return status;
    const BSONElement otherDbRoles = privDoc.getField(otherDbRolesFieldName);
    if (otherDbRoles.eoo())
        return Status::OK();
    if (dbname != adminDbName) {
        return Status(ErrorCode::UnsupportedFormat,
                      "Only the admin database may contain a field called \"otherDBRoles\"");
    }
    if (otherDbRoles.type() != Object)
        return Status(ErrorCode::TypeMismatch, "Field \"otherDBRoles\" must be an object, if present.");
    BSONObjIterator it(otherDbRoles.embeddedObject());
    while (it.hasMore()) {
        const BSONElement databaseRoles = it.next();
        status = addV1RolesFromArray(user, databaseRoles, databaseRoles.fieldName());
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status V1UserDocumentParser::checkRolesArray(const BSONElement& rolesElement) {
    if (rolesElement.type() != Array)
        return Status(ErrorCode::BadValue, "Role fields must be an array when present in system.users entries");
    BSONObjIterator it(rolesElement.embeddedObject());
    while (it.hasMore()) {
        if (!isNonEmptyString(it.next()))
            return Status(ErrorCode::BadValue, "Roles must be non-empty strings.");
    }
    return Status::OK();
}

Status V2UserDocumentParser::checkValidUserDocument(const BSONObj& doc) {
    const BSONElement userElement = doc.getField(authz::userNameFieldName);
    const BSONElement dbElement = doc.getField(authz::userDbFieldName);
    const BSONElement credentials = doc.getField(credentialsFieldName);
    const BSONElement roles = doc.getField(rolesFieldName);

    if (userElement.type() != String)
        return Status(ErrorCode::BadValue, "User document needs 'user' field to be a string");
    if (!isNonEmptyString(userElement))
        return Status(ErrorCode::BadValue, "User document needs 'user' field to be non-empty");
    if (!isNonEmptyString(dbElement))
        return Status(ErrorCode::BadValue, "User document needs 'db' field to be a non-empty string");
    const std::string db = dbElement.str();
    const bool external = db == externalDbName;
    if (!NamespaceString::isValidDatabaseName(db) && !external)
        return Status(ErrorCode::BadValue, "'" + db + "' is not a valid value for the db field.");
    if (credentials.eoo())
        return Status(ErrorCode::BadValue, "User document needs 'credentials' object");
    if (credentials.type() != Object)
        return Status(ErrorCode::BadValue, "User document needs 'credentials' field to be an object");
    const BSONObj credentialsObj = credentials.embeddedObject();
    if (credentialsObj.isEmpty())
        return Status(ErrorCode::BadValue, "User document needs 'credentials' field to be a non-empty object");
    if (!external) {
        const BSONElement cr = credentialsObj.getField(crCredentialFieldName);
        if (cr.eoo()) {
            return Status(ErrorCode::BadValue,
                          "User document must provide TELVODB-CR credential to all non-external users");
        }
        if (!isNonEmptyString(cr))
            return Status(ErrorCode::BadValue, "TELVODB-CR credential must to be a non-empty string, if present");
    } else {
        const BSONElement externalFlag = credentialsObj.getField(externalCredentialFieldName);
        if (externalFlag.type() != Bool || !externalFlag.boolean()) {
            return Status(ErrorCode::BadValue,
                          "User documents for users defined on '$external' must have 'credentials' field set "
                          "to {external: true}");
        }
    }
    return checkRolesArray(roles);
}

std::string V2UserDocumentParser::readUserName(const BSONObj& doc) {
    return stringFieldOrEmpty(doc, authz::userNameFieldName);
}

Status V2UserDocumentParser::initializeCredentials(User* user, const BSONObj& privDoc) {
    const std::string db = privDoc.getField(authz::userDbFieldName).String();
    const BSONElement credentials = privDoc.getField(credentialsFieldName);
    if (credentials.eoo()) {
        return Status(ErrorCode::UnsupportedFormat,
                      "Cannot extract credentials from user documents without a 'credentials' field");
    }
    if (credentials.type() != Object)
        return Status(ErrorCode::UnsupportedFormat, "'credentials' field in user documents must be an object");
    const BSONObj credentialsObj = credentials.embeddedObject();
    User::Credentials result;
    if (db != externalDbName) {
        const BSONElement cr = credentialsObj.getField(crCredentialFieldName);
        if (cr.eoo()) {
            return Status(ErrorCode::UnsupportedFormat,
                          "User documents must provide credentials for TELVODB-CR authentication");
        }
        if (!isNonEmptyString(cr))
            return Status(ErrorCode::UnsupportedFormat, "TELVODB-CR credentials must be non-empty strings");
        result.password = cr.str();
    } else {
        const BSONElement externalFlag = credentialsObj.getField(externalCredentialFieldName);
        if (externalFlag.eoo()) {
            return Status(ErrorCode::UnsupportedFormat,
                          "User documents defined on '$external' must provide set credentials to "
                          "{external:true}");
        }
        if (externalFlag.type() != Bool || !externalFlag.boolean()) {
            return Status(ErrorCode::UnsupportedFormat,
                          "'external' field in credentials object must be set to true");
        }
        result.isExternal = true;
    }
    user->setCredentials(result);
    return Status::OK();
}

Status V2UserDocumentParser::initializeRoles(const BSONObj& privDoc, User* user) {
    const BSONElement roles = privDoc.getField(rolesFieldName);
    if (roles.type() != Array)
        return Status(ErrorCode::UnsupportedFormat, "User document needs 'roles' field to be an array");
    std::vector<RoleName> names;
    BSONObjIterator it(roles.embeddedObject());
    while (it.hasMore()) {
        const BSONElement role = it.next();
        if (role.type() != Object) {
            return Status(ErrorCode::UnsupportedFormat,
                          "User document needs values in 'roles' array to be a sub-documents");
        }
        RoleName name;
        const Status status = parseRoleObject(role.embeddedObject(), &name);
        if (!status.isOK())
            return status;
        names.push_back(name);
    }
    user->setRoles(makeRoleNameIterator(names.begin(), names.end()));
    return Status::OK();
}

Status V2UserDocumentParser::initializeInheritedPrivileges(const BSONObj& privDoc, User* user) {
    const BSONElement inherited = privDoc.getField(inheritedPrivilegesFieldName);
    if (inherited.eoo())
        return Status::OK();
    if (inherited.type() != Array) {
        return Status(ErrorCode::UnsupportedFormat,
                      "User document 'inheritedPrivileges' element must be Array if present.");
    }
    PrivilegeVector privileges;
    BSONObjIterator it(inherited.embeddedObject());
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (element.type() != Object) {
            warning() << "Wrong type of element in inheritedPrivileges array for "
                      << user->getName().getFullName() << ": " << element.toString(true, false);
            continue;
        }
        ParsedPrivilege parsed;
        Privilege privilege{ResourcePattern(), ActionSet()};
        std::string message;
        if (!parsed.parseBSON(element.embeddedObject(), &message) ||
            !ParsedPrivilege::toPrivilege(parsed, &privilege, &message)) {
            warning() << "Could not parse privilege element in user document for "
                      << user->getName().getFullName() << ": " << message;
            continue;
        }
        privileges.push_back(privilege);
    }
    user->setPrivileges(privileges);
    return Status::OK();
}

Status V2UserDocumentParser::checkRolesArray(const BSONElement& rolesElement) {
    if (rolesElement.eoo())
        return Status(ErrorCode::BadValue, "User document needs 'roles' field to be provided");
    if (rolesElement.type() != Array)
        return Status(ErrorCode::BadValue, "'roles' field must be an array");
    BSONObjIterator it(rolesElement.embeddedObject());
    while (it.hasMore()) {
        const BSONElement role = it.next();
        if (role.type() != Object)
            return Status(ErrorCode::BadValue, "Elements in 'roles' array must objects");
        const Status status = checkRoleObject(role.embeddedObject());
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status V2UserDocumentParser::checkRoleObject(const BSONObj& roleObject) {
    if (!isNonEmptyString(roleObject.getField(roleObjectRoleFieldName)))
        return Status(ErrorCode::UnsupportedFormat, "Role names must be non-empty strings");
    if (!isNonEmptyString(roleObject.getField(roleObjectDbFieldName)))
        return Status(ErrorCode::UnsupportedFormat, "Role db must be non-empty strings");
    return Status::OK();
}

Status V2UserDocumentParser::parseRoleObject(const BSONObj& roleObject, RoleName* result) {
    const Status status = checkRoleObject(roleObject);
    if (!status.isOK())
        return status;
    *result = RoleName(roleObject.getField(roleObjectRoleFieldName).str(),
                       roleObject.getField(roleObjectDbFieldName).str());
    return Status::OK();
}

Status V2UserDocumentParser::parseRoleObjectArray(const BSONObj& rolesArray, std::vector<RoleName>* result) {
    std::vector<RoleName> names;
    BSONObjIterator it(rolesArray);
    while (it.hasMore()) {
        const BSONElement role = it.next();
        if (role.type() != Object)
            return Status(ErrorCode::TypeMismatch, "Roles must be objects.");
        RoleName name;
        const Status status = parseRoleObject(role.embeddedObject(), &name);
        if (!status.isOK())
            return status;
        names.push_back(name);
    }
    *result = std::move(names);
    return Status::OK();
}

}  // namespace telvo
