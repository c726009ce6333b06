#include "telvo/db/auth/authz_manager_external_state_telvod.h"

#include <chrono>
#include <functional>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

constexpr std::chrono::seconds kUpdateLockWait{5};

// The getLastError answer to the write just made on client: OK, or the
// error as UnknownError (DuplicateKey for a duplicate insert).
Status confirmWrite(DBDirectClient& client, const BSONObj& writeConcern, BSONObj* reply, bool isInsert) {
    BSONObjBuilder command;
    command.append("getLastError", 1);
    command.appendElements(writeConcern);
    client.runCommand("admin", command.obj(), *reply);
    const std::string error = DBClientWithCommands::getLastErrorString(*reply);
    if (error.empty())
        return Status::OK();
    if (isInsert) {
        const BSONElement code = reply->getField("code");
        if (!code.eoo() && code.Int() == ErrorCode::DuplicateKey)
            return Status(ErrorCode::DuplicateKey, error);
    }
    return Status(ErrorCode::UnknownError, error);
}

int countOf(const BSONObj& reply) {
    return reply.getField("n").numberInt();
}

// Runs one write on a fresh client with internal rights and confirms it;
// a database exception becomes its status. *reply (when given) receives
// the confirmation.
Status runConfirmedWrite(const std::function<bool(DBDirectClient&)>& write, const BSONObj& writeConcern,
                         bool isInsert, BSONObj* reply = nullptr) {
    try {
        DBDirectClient client(DirectPrivilege::kInternal);
        if (!write(client))
            return Status::OK();
        BSONObj confirmation;
        const Status status = confirmWrite(client, writeConcern, &confirmation, isInsert);
        if (reply)
            *reply = confirmation;
        return status;
    } catch (const DBException& e) {
        return e.toStatus();
    }
}

}  // namespace

Status AuthzManagerExternalStateTelvod::getAllDatabaseNames(std::vector<std::string>* dbnames) {
    Lock::GlobalRead lock;
    collectDatabaseNames(*dbnames);
    return Status::OK();
}

AuthzManagerExternalStateTelvod::UniqueLookup AuthzManagerExternalStateTelvod::findOneThroughUniqueIndex(
    StringData ns, const BSONObj& query, BSONObj* result) {
    // With string values, an equality matches a field holding the string or
    // an array holding it, and the index holds a key for each such element;
    // a unique index then holds at most one document under the key, so any
    // plan's first match is the index's.
    constexpr int kMaxFields = 4;
    BSONObjBuilder keyPattern(64);
    BSONObjBuilder key(128);
    int fields = 0;
    for (BSONObjIterator it(query); it.hasMore();) {
        const BSONElement element = it.next();
        const StringData name = element.fieldNameSlice();
        if (++fields > kMaxFields || element.type() != String || name.empty() || name[0] == '$' ||
            name.find('.') != StringData::npos)
            return UniqueLookup::kNotApplicable;
        keyPattern.append(name, 1);
        key.appendAs(element, "");
    }
    if (fields == 0)
        return UniqueLookup::kNotApplicable;
    Client::Context* context = cc().getContext();
    Database* database = context ? context->db() : nullptr;
    Collection* collection = database ? database->getCollection(ns) : nullptr;
    if (!collection)
        return UniqueLookup::kNotApplicable;
    IndexCatalog* catalog = collection->getIndexCatalog();
    const IndexDescriptor* descriptor = catalog->findIndexByKeyPattern(keyPattern.done());
    if (!descriptor || !descriptor->unique())
        return UniqueLookup::kNotApplicable;
    const auto* method = dynamic_cast<const BtreeBasedAccessMethod*>(catalog->getIndex(descriptor));
    if (!method)
        return UniqueLookup::kNotApplicable;
    const DiskLoc loc = method->findSingle(key.done());
    if (loc.isNull())
        return UniqueLookup::kNotFound;
    *result = collection->docFor(loc).getOwned();
    return UniqueLookup::kFound;
}

Status AuthzManagerExternalStateTelvod::findOne(const NamespaceString& collectionName, const BSONObj& query,
                                                BSONObj* result) {
    Client::ReadContext context(collectionName.ns().toString());
    BSONObj found;
    const UniqueLookup lookup = findOneThroughUniqueIndex(collectionName.ns(), query, &found);
    if (lookup == UniqueLookup::kFound) {
        *result = found;
        return Status::OK();
    }
    if (lookup == UniqueLookup::kNotApplicable && Helpers::findOne(collectionName.ns(), query, found)) {
        *result = found.getOwned();
        return Status::OK();
    }
    return Status(ErrorCode::NoMatchingDocument,
                  "No document in " + collectionName.ns().toString() + " matches " + query.toString());
}

Status AuthzManagerExternalStateTelvod::query(const NamespaceString& collectionName, const BSONObj& query,
                                              const BSONObj& projection, const QueryCallback& resultProcessor) {
    try {
        DBDirectClient client(DirectPrivilege::kInternal);
        DBClientBase& base = client;
        base.query(std::function<void(const BSONObj&)>(resultProcessor), collectionName.ns().toString(), query,
                   &projection);
        return Status::OK();
    } catch (const DBException& e) {
        return e.toStatus();
    }
}

Status AuthzManagerExternalStateTelvod::insert(const NamespaceString& collectionName, const BSONObj& document,
                                               const BSONObj& writeConcern) {
    return runConfirmedWrite(
        [&](DBDirectClient& client) {
            client.insert(collectionName.ns().toString(), document);
            return true;
        },
        writeConcern, true);
}

Status AuthzManagerExternalStateTelvod::update(const NamespaceString& collectionName, const BSONObj& query,
                                               const BSONObj& updatePattern, bool upsert, bool multi,
                                               const BSONObj& writeConcern, int* numUpdated) {
    BSONObj reply;
    const Status status = runConfirmedWrite(
        [&](DBDirectClient& client) {
            client.update(collectionName.ns().toString(), query, updatePattern, upsert, multi);
            return true;
        },
        writeConcern, false, &reply);
    if (status.isOK())
        *numUpdated = countOf(reply);
    return status;
}

Status AuthzManagerExternalStateTelvod::remove(const NamespaceString& collectionName, const BSONObj& query,
                                               const BSONObj& writeConcern, int* numRemoved) {
    BSONObj reply;
    const Status status = runConfirmedWrite(
        [&](DBDirectClient& client) {
            client.remove(collectionName.ns().toString(), query, false);
            return true;
        },
        writeConcern, false, &reply);
    if (status.isOK())
        *numRemoved = countOf(reply);
    return status;
}

// A client that sent no index document has nothing to confirm.
Status AuthzManagerExternalStateTelvod::createIndex(const NamespaceString& collectionName, const BSONObj& pattern,
                                                    bool unique, const BSONObj& writeConcern) {
    return runConfirmedWrite(
        [&](DBDirectClient& client) { return client.ensureIndex(collectionName.ns().toString(), pattern, unique); },
        writeConcern, false);
}

Status AuthzManagerExternalStateTelvod::dropIndexes(const NamespaceString& collectionName,
                                                    const BSONObj& writeConcern) {
    return runConfirmedWrite(
        [&](DBDirectClient& client) {
            client.dropIndexes(collectionName.ns().toString());
            return true;
        },
        writeConcern, false);
}

bool AuthzManagerExternalStateTelvod::tryAcquireAuthzUpdateLock(StringData why) {
    LOG(2) << "Attempting to lock user data for: " << why;
    std::unique_lock<std::mutex> lock(_authzDataUpdateMutex);
    if (!_authzDataUpdateReleased.wait_for(lock, kUpdateLockWait, [this] { return !_authzDataUpdateLocked; }))
        return false;
    _authzDataUpdateLocked = true;
    return true;
}

void AuthzManagerExternalStateTelvod::releaseAuthzUpdateLock() {
    {
        std::lock_guard<std::mutex> lock(_authzDataUpdateMutex);
        _authzDataUpdateLocked = false;
    }
    _authzDataUpdateReleased.notify_one();
}

Status AuthzManagerExternalStateTelvod::getUserDocument(const UserName& userName, BSONObj* userDoc) {
    Client::ReadContext context("admin");
    int version = AuthorizationManager::schemaVersionUnknown;
    const Status status = getStoredAuthorizationVersion(&version);
    if (!status.isOK())
        return status;
    if (version != AuthorizationManager::schemaVersionUpgrading &&
        version != AuthorizationManager::schemaVersionCurrent) {
        return Status(ErrorCode::AuthSchemaIncompatible,
                      "Unsupported schema version for getUserDescription(): " + std::to_string(version));
    }
    BSONObjBuilder query;
    query.append(authz::userNameFieldName, userName.getUser());
    query.append(authz::userDbFieldName, userName.getDB());
    const NamespaceString& users =
        version == AuthorizationManager::schemaVersionCurrent ? authz::usersNs : authz::newUsersNs;
    const Status found = findOne(users, query.obj(), userDoc);
    if (found.code() == ErrorCode::NoMatchingDocument)
        return Status(ErrorCode::UserNotFound, "Could not find user " + userName.getFullName());
    return found;
}

}  // namespace telvo
