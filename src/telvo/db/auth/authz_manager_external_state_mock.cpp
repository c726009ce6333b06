#include "telvo/db/auth/authz_manager_external_state_mock.h"

#include <unordered_set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/oid.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

Status AuthzManagerExternalStateMock::getAllDatabaseNames(std::vector<std::string>* dbnames) {
    std::unordered_set<std::string> names;
    for (const auto& entry : _collections) {
        const std::string::size_type dot = entry.first.find('.');
        names.insert(dot == std::string::npos ? std::string() : entry.first.substr(0, dot));
    }
    dbnames->assign(names.begin(), names.end());
    return Status::OK();
}

Status AuthzManagerExternalStateMock::collectMatches(const NamespaceString& collectionName, const BSONObj& query,
                                                     std::vector<Documents::iterator>* matches) {
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
    if (!parsed.isOK())
        return parsed.getStatus();
    const auto collection = _collections.find(collectionName.ns().toString());
    if (collection == _collections.end())
        return Status::OK();
    for (auto it = collection->second.begin(); it != collection->second.end(); ++it) {
        if (parsed.getValue()->matchesBSON(*it))
            matches->push_back(it);
    }
    return Status::OK();
}

Status AuthzManagerExternalStateMock::findFirstMatch(const NamespaceString& collectionName, const BSONObj& query,
                                                     Documents::iterator* match) {
    std::vector<Documents::iterator> matches;
    const Status status = collectMatches(collectionName, query, &matches);
    if (!status.isOK())
        return status;
    if (matches.empty())
        return Status(ErrorCode::NoMatchingDocument, "No matching document");
    *match = matches.front();
    return Status::OK();
}

Status AuthzManagerExternalStateMock::findOne(const NamespaceString& collectionName, const BSONObj& query,
                                              BSONObj* result) {
    Documents::iterator match;
    const Status status = findFirstMatch(collectionName, query, &match);
    if (status.isOK())
        *result = match->getOwned();
    return status;
}

Status AuthzManagerExternalStateMock::query(const NamespaceString& collectionName, const BSONObj& query,
                                            const BSONObj& projection, const QueryCallback& resultProcessor) {
    (void)projection;
    std::vector<Documents::iterator> matches;
    const Status status = collectMatches(collectionName, query, &matches);
    if (!status.isOK())
        return status;
    try {
        for (const Documents::iterator& match : matches)
            resultProcessor(*match);
    } catch (const DBException& e) {
        return e.toStatus();
    }
    return Status::OK();
}

Status AuthzManagerExternalStateMock::insert(const NamespaceString& collectionName, const BSONObj& document,
                                             const BSONObj& writeConcern) {
    (void)writeConcern;
    BSONObj stored;
    if (document.hasFieldNamed("_id")) {
        stored = document.getOwned();
    } else {
        BSONObjBuilder builder(512);
        builder.appendOID("_id", nullptr, true);
        builder.appendElements(document);
        stored = builder.obj();
    }
    _collections[collectionName.ns().toString()].push_back(stored);
    if (_manager)
        _manager->logOp("i", collectionName.ns().rawData(), stored, nullptr, nullptr);
    return Status::OK();
}

Status AuthzManagerExternalStateMock::updateOne(const NamespaceString& collectionName, const BSONObj& query,
                                                const BSONObj& updatePattern, bool upsert,
                                                const BSONObj& writeConcern) {
    UpdateDriver::Options options;
    options.upsert = upsert;
    UpdateDriver driver(options);
    Status status = driver.parse(updatePattern);
    if (!status.isOK())
        return status;
    Documents::iterator match;
    status = findFirstMatch(collectionName, query, &match);
    if (status.isOK()) {
        MutableDocument document(*match, MutableDocument::kInPlaceOff);
        BSONObj logObj;
        status = driver.update(StringData(), &document, &logObj);
        if (!status.isOK())
            return status;
        const BSONObj updated = document.getObject().getOwned();
        *match = updated;
        if (_manager) {
            const BSONObj idQuery = driver.makeOplogEntryQuery(updated, false);
            _manager->logOp("u", collectionName.ns().rawData(), logObj, &idQuery, nullptr);
        }
        return Status::OK();
    }
    if (status.code() != ErrorCode::NoMatchingDocument || !upsert)
        return status;
    MutableDocument document;
    const BSONElement id = query.getField("_id");
    if (!id.eoo()) {
        status = document.root().appendElement(id);
        if (!status.isOK())
            return status;
    }
    status = driver.seedDocumentFromQuery(query, document);
    if (!status.isOK())
        return status;
    status = driver.update(StringData(), &document);
    if (!status.isOK())
        return status;
    return insert(collectionName, document.getObject(), writeConcern);
}

Status AuthzManagerExternalStateMock::update(const NamespaceString&, const BSONObj&, const BSONObj&, bool, bool,
                                             const BSONObj&, int*) {
    return Status(ErrorCode::InternalError, "AuthzManagerExternalStateMock::update not implemented in mock.");
}

Status AuthzManagerExternalStateMock::remove(const NamespaceString& collectionName, const BSONObj& query,
                                             const BSONObj& writeConcern, int* numRemoved) {
    (void)writeConcern;
    *numRemoved = 0;
    // A query that does not parse matches nothing, and saying so as success
    // would report a removal that did not happen.
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
    if (!parsed.isOK())
        return parsed.getStatus();
    while (true) {
        Documents::iterator match;
        if (!findFirstMatch(collectionName, query, &match).isOK())
            break;
        const BSONObj idQuery = match->getField("_id").wrapInObject();
        _collections[collectionName.ns().toString()].erase(match);
        if (_manager)
            _manager->logOp("d", collectionName.ns().rawData(), idQuery, nullptr, nullptr);
        ++*numRemoved;
    }
    return Status::OK();
}

Status AuthzManagerExternalStateMock::createIndex(const NamespaceString&, const BSONObj&, bool, const BSONObj&) {
    return Status::OK();
}

Status AuthzManagerExternalStateMock::dropIndexes(const NamespaceString&, const BSONObj&) {
    return Status::OK();
}

bool AuthzManagerExternalStateMock::tryAcquireAuthzUpdateLock(StringData) {
    return true;
}

void AuthzManagerExternalStateMock::releaseAuthzUpdateLock() {}

Status AuthzManagerExternalStateMock::getUserDocument(const UserName& userName, BSONObj* userDoc) {
    int version = AuthorizationManager::schemaVersionUnknown;
    const Status status = getStoredAuthorizationVersion(&version);
    if (!status.isOK())
        return status;
    const NamespaceString* usersNamespace = nullptr;
    if (version == AuthorizationManager::schemaVersionUpgrading)
        usersNamespace = &authz::newUsersNs;
    else if (version == AuthorizationManager::schemaVersionCurrent)
        usersNamespace = &authz::usersNs;
    else
        return Status(ErrorCode::AuthSchemaIncompatible,
                      "Unsupported schema version for getUserDescription(): " + std::to_string(version));
    BSONObjBuilder query;
    query.append(authz::userNameFieldName, userName.getUser());
    query.append(authz::userDbFieldName, userName.getDB());
    const Status found = findOne(*usersNamespace, query.obj(), userDoc);
    if (found.code() == ErrorCode::NoMatchingDocument)
        return Status(ErrorCode::UserNotFound, "Could not find user " + userName.getFullName());
    return found;
}

void AuthzManagerExternalStateMock::storeSchemaVersion(int version) {
    BSONObjBuilder versionField;
    versionField.append(authz::versionFieldName, version);
    BSONObjBuilder update;
    update.append("$set", versionField.obj());
    const Status status = updateOne(authz::versionNs, authz::versionDocQuery, update.obj(), true, BSONObj());
    if (!status.isOK())
        uassertFailed(status.location() ? status.location() : int(status.code()), status.reason());
}

std::vector<BSONObj> AuthzManagerExternalStateMock::namespaceContents(const NamespaceString& collectionName) const {
    const auto collection = _collections.find(collectionName.ns().toString());
    return collection == _collections.end() ? std::vector<BSONObj>() : collection->second;
}

Status AuthzManagerExternalStateMock::findUserDocument(StringData usersNamespace, const BSONObj& query,
                                                       BSONObj* result) {
    if (!findOne(NamespaceString(usersNamespace), query, result).isOK())
        return Status(ErrorCode::UserNotFound, "No matching user for query " + query.toString());
    return Status::OK();
}

void appendRoleNameObjects(Element array, RoleNameIterator roles) {
    MutableDocument& doc = array.getDocument();
    while (roles.more()) {
        const RoleName& role = roles.next();
        Element roleObject = doc.makeElementObject("");
        fassertStatusOK(17175, roleObject.appendString(authz::roleNameFieldName, role.getRole()));
        fassertStatusOK(17176, roleObject.appendString(authz::roleDbFieldName, role.getDB()));
        fassertStatusOK(17177, array.pushBack(roleObject));
    }
}

void appendPrivilegesOrWarnings(Element privilegesArray, Element warningsArray, const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges) {
        ParsedPrivilege parsed;
        std::string message;
        if (ParsedPrivilege::fromPrivilege(privilege, &parsed, &message))
            fassertStatusOK(17178, privilegesArray.appendObject("", parsed.toBSON()));
        else
            fassertStatusOK(17179, warningsArray.appendString("", skippedPrivilegesWarning(privilege, message)));
    }
}

}  // namespace telvo
