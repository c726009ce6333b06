// The authorization schema upgrade: version-1 users, one old-format
// document per database, become one version-3 document per user in
// "admin.system.users".
#include "telvo/bson/bson_extract.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// Hands the same status back after logging it, so that a failing step can log and return in one
// expression.
Status logUpgradeFailure(const Status& status) {
    log() << "Auth schema upgraded failed with " << status.toString();
    return status;
}

// Uses $set, so other fields of the version document survive. The update is an upsert: a store
// that has no version document yet gets one here.
Status storeVersion(AuthzManagerExternalState* store, int version, const BSONObj& writeConcern) {
    BSONObjBuilder versionField;
    versionField.append(authz::versionFieldName, version);
    BSONObjBuilder update;
    update.append("$set", versionField.obj());
    return store->updateOne(authz::versionNs, authz::versionDocQuery, update.obj(), true, writeConcern);
}

// The empty query matches every document. The collection itself and its indexes stay, and the
// number removed is not used.
Status removeAll(AuthzManagerExternalState* store, const NamespaceString& ns, const BSONObj& writeConcern) {
    int removed = 0;
    return store->remove(ns, BSONObj(), writeConcern, &removed);
}

// A failure is logged and goes no further, so the caller carries on with whatever indexes are
// left. Steps that must not go on with old indexes call dropIndexes themselves and check its
// status.
void dropIndexesOrWarn(AuthzManagerExternalState* store, const NamespaceString& ns, const BSONObj& writeConcern) {
    const Status status = store->dropIndexes(ns, writeConcern);
    if (!status.isOK()) {
        warning() << "Auth schema upgrade failed to drop indexes on " << ns.ns() << " (" << status.toString()
                  << ")";
    }
}

Status copyCollectionDocuments(AuthzManagerExternalState* store, const NamespaceString& to,
                               const NamespaceString& from, const BSONObj& writeConcern) {
    return store->query(from, BSONObj(), BSONObj(), [&](const BSONObj& doc) {
        // The callback returns nothing, so a failed insert leaves it as the exception that
        // uassertStatusOK throws.
        uassertStatusOK(store->insert(to, doc, writeConcern));
    });
}

Status stageLegacyUsersOfDatabase(AuthzManagerExternalState* store, const std::string& dbname,
                                  const BSONObj& writeConcern) {
    log() << "Auth schema upgrade processing schema version " << AuthorizationManager::schemaVersionLegacy
          << " users from database " << dbname;
    // Besides users with userSource "local", this drops those of the database "local" itself:
    // without the field, the source defaults to dbname, which is then "local".
    return store->query(NamespaceString(dbname + ".system.users"), BSONObj(), BSONObj(), [&](const BSONObj& doc) {
        std::string userSource;
        uassertStatusOK(bsonExtractStringFieldWithDefault(doc, authz::v1UserSourceFieldName, dbname, &userSource));
        if (userSource == "local")
            return;
        BSONObj query;
        BSONObj update;
        // The user is identified by name and source, not by the database the document was found
        // in. An 'alice' in "test" and an 'alice' in "other" with userSource 'test' therefore end
        // in one staged document holding the roles of both, which is why this is an upsert and not
        // an insert.
        getUpdateToUpgradeUser(dbname, doc, &query, &update);
        uassertStatusOK(store->updateOne(authz::newUsersNs, query, update, true, writeConcern));
    });
}

Status upgradeSchemaFrom1To2(AuthzManagerExternalState* store, const BSONObj& writeConcern) {
    // Version 1 is written down before anything is erased and replaced only by the last statement.
    // If the step fails in between, a later run finds version 1 and repeats the whole step.
    Status status = storeVersion(store, AuthorizationManager::schemaVersionLegacy, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade erasing contents of " << authz::backupUsersNs.ns();
    // Must come before the copy, since documents left by an earlier attempt would otherwise mix
    // with the new backup.
    status = removeAll(store, authz::backupUsersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade backing up " << authz::usersNs.ns() << " into " << authz::backupUsersNs.ns();
    status = copyCollectionDocuments(store, authz::backupUsersNs, authz::usersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade dropping indexes from " << authz::newUsersNs.ns();
    dropIndexesOrWarn(store, authz::newUsersNs, writeConcern);
    log() << "Auth schema upgrade erasing contents of " << authz::newUsersNs.ns();
    // The upserts below add to a document that already exists, so a role staged by an earlier
    // attempt and since taken away would survive without this.
    status = removeAll(store, authz::newUsersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade creating needed indexes of " << authz::newUsersNs.ns();
    status = store->createIndex(authz::newUsersNs, authz::userIndexKeyPattern, true, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    // The list includes "admin", so the users in authz::usersNs are staged by the same loop as
    // those of other databases.
    std::vector<std::string> dbnames;
    status = store->getAllDatabaseNames(&dbnames);
    if (!status.isOK())
        return logUpgradeFailure(status);
    for (const std::string& dbname : dbnames) {
        status = stageLegacyUsersOfDatabase(store, dbname, writeConcern);
        if (!status.isOK())
            return logUpgradeFailure(status);
    }
    // Must stay last: version 2 states that the staged users are complete, and on the strength of
    // it the next step erases the originals.
    status = storeVersion(store, AuthorizationManager::schemaVersionUpgrading, writeConcern);
    return status.isOK() ? status : logUpgradeFailure(status);
}

// Relies on authz::newUsersNs holding the complete set of users and only reads it. Everything this
// step erases is either rebuilt from there or meant to go, so after a failure the version is still
// 2 and the step can run again from the start.
Status upgradeSchemaFrom2To3(AuthzManagerExternalState* store, const BSONObj& writeConcern) {
    log() << "Auth schema upgrade erasing version " << AuthorizationManager::schemaVersionLegacy << " users from "
          << authz::usersNs.ns();
    Status status = store->dropIndexes(authz::usersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    status = removeAll(store, authz::usersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade erasing " << authz::rolesNs.ns();
    dropIndexesOrWarn(store, authz::rolesNs, writeConcern);
    // Role documents found here are not carried over; the collection is empty when the upgrade
    // ends.
    status = removeAll(store, authz::rolesNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade creating needed indexes of " << authz::rolesNs.ns();
    status = store->createIndex(authz::rolesNs, authz::roleIndexKeyPattern, true, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade creating needed indexes of " << authz::usersNs.ns();
    status = store->createIndex(authz::usersNs, authz::userIndexKeyPattern, true, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    log() << "Auth schema upgrade copying version " << AuthorizationManager::schemaVersionCurrent << " users from "
          << authz::newUsersNs.ns() << " to " << authz::usersNs.ns();
    status = copyCollectionDocuments(store, authz::usersNs, authz::newUsersNs, writeConcern);
    if (!status.isOK())
        return logUpgradeFailure(status);
    // Written only after the copy has succeeded. Were it stored earlier, a failed copy would leave
    // a store marked current with users missing.
    status = storeVersion(store, AuthorizationManager::schemaVersionCurrent, writeConcern);
    return status.isOK() ? status : logUpgradeFailure(status);
}

}  // namespace

// From version 1, maxSteps 1 stages the users and returns OperationIncomplete, while maxSteps 2
// finishes with OK, because the second step itself reports that it is done. No extra step is
// needed to confirm the end.
Status AuthorizationManager::upgradeSchema(int maxSteps, const BSONObj& writeConcern) {
    if (maxSteps < 1)
        return Status(ErrorCode::BadValue, "Minimum value for maxSteps parameter to upgradeSchema is 1");
    invalidateUserCache();
    for (int step = 0; step < maxSteps; ++step) {
        bool isDone = false;
        const Status status = runSchemaUpgradeStep(writeConcern, &isDone);
        // Done before the status is looked at, because a failed step may have changed user
        // documents as well.
        invalidateUserCache();
        if (!status.isOK() || isDone)
            return status;
    }
    return Status(ErrorCode::OperationIncomplete,
                  "Auth schema upgrade incomplete after " + std::to_string(maxSteps) + " successful steps.");
}

// For an unknown version *isDone is left as the caller set it; the error status alone ends the
// caller's loop.
Status AuthorizationManager::runSchemaUpgradeStep(const BSONObj& writeConcern, bool* isDone) {
    const int version = getAuthorizationVersion();
    switch (version) {
        case schemaVersionLegacy:
            *isDone = false;
            // Success here still means not done, so the caller goes on to the next step or runs
            // out of steps.
            return upgradeSchemaFrom1To2(_externalState.get(), writeConcern);
        case schemaVersionUpgrading: {
            const Status status = upgradeSchemaFrom2To3(_externalState.get(), writeConcern);
            *isDone = status.isOK();
            return status;
        }
        case schemaVersionCurrent:
            *isDone = true;
            return Status::OK();
        default:
            return Status(ErrorCode::AuthSchemaIncompatible,
                          "Do not know how to upgrade auth schema from version " + std::to_string(version));
    }
}

}  // namespace telvo
