/*
 * Carries out the user-document operations by calling the abstract findOne, insert, update and
 * remove, which subclasses supply, and then rewording the Status that comes back. A miss becomes
 * UserNotFound where a single named user was meant, and UnknownError from a write becomes
 * UserModificationFailed. No state is kept between calls, so the outcome depends on the arguments
 * and on what the storage reports.
 */
#include "telvo/db/auth/authz_manager_external_state.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

Status AuthzManagerExternalState::updateOne(const NamespaceString& collectionName, const BSONObj& query,
                                            const BSONObj& updatePattern, bool upsert,
                                            const BSONObj& writeConcern) {
    int numUpdated = 0;
    const Status status =
        update(collectionName, query, updatePattern, upsert, false, writeConcern, &numUpdated);
    if (!status.isOK())
        return status;
    // A successful update may still have matched nothing, so the count filled by update decides
    // between OK and a miss.
    if (numUpdated == 0)
        return Status(ErrorCode::NoMatchingDocument, "No document found");
    return Status::OK();
}

// The empty query puts no condition on the document, so a single findOne settles the question
// without counting users.
StatusWith<bool> AuthzManagerExternalState::findAnyUserDocument() {
    BSONObj userDoc;
    const Status status = findOne(authz::usersNs, BSONObj(), &userDoc);
    if (status.isOK())
        return StatusWith<bool>(true);
    if (status.code() == ErrorCode::NoMatchingDocument)
        return StatusWith<bool>(false);
    return StatusWith<bool>(status);
}

// A failed lookup also gives false here. Callers that must tell a failure from an empty collection
// need findAnyUserDocument instead.
bool AuthzManagerExternalState::hasAnyUserDocuments() {
    const StatusWith<bool> found = findAnyUserDocument();
    return found.isOK() && found.getValue();
}

Status translateWriteError(const Status& status, ErrorCode::Error code) {
    if (status.code() == ErrorCode::UnknownError)
        return Status(code, status.reason());
    return status;
}

namespace {

Status userModificationFailedOr(const Status& status) {
    return translateWriteError(status, ErrorCode::UserModificationFailed);
}

}  // namespace

Status AuthzManagerExternalState::insertUserDocument(const BSONObj& userObj, const BSONObj& writeConcern) {
    const Status status = insert(authz::usersNs, userObj, writeConcern);
    // Handled before the general mapping, which would pass DuplicateKey on with the storage's own
    // text. For user u of database test the message reads: User "u@test" already exists.
    if (status.code() == ErrorCode::DuplicateKey) {
        return Status(ErrorCode::DuplicateKey,
                      "User \"" + userObj.getField(authz::userNameFieldName).str() + "@" +
                          userObj.getField(authz::userDbFieldName).str() + "\" already exists");
    }
    return userModificationFailedOr(status);
}

Status AuthzManagerExternalState::updateUserDocument(const UserName& user, const BSONObj& updateObj,
                                                     const BSONObj& writeConcern) {
    BSONObjBuilder query;
    query.append(authz::userNameFieldName, user.getUser());
    query.append(authz::userDbFieldName, user.getDB());
    // Upsert is off, so an update for an unknown user creates no document and comes back as
    // NoMatchingDocument.
    const Status status = updateOne(authz::usersNs, query.obj(), updateObj, false, writeConcern);
    if (status.code() == ErrorCode::NoMatchingDocument)
        return Status(ErrorCode::UserNotFound, "User " + user.getFullName() + " not found");
    return userModificationFailedOr(status);
}

// The count is not examined here: a query that matches nothing is not turned into UserNotFound, so
// callers have to look at numRemoved themselves.
Status AuthzManagerExternalState::removeUserDocuments(const BSONObj& query, const BSONObj& writeConcern,
                                                      int* numRemoved) {
    return userModificationFailedOr(remove(authz::usersNs, query, writeConcern, numRemoved));
}

Status AuthzManagerExternalState::getLegacyUserDocument(const std::string& dbname, const UserName& user,
                                                        BSONObj* result) {
    if (user == UserName(kInternalUserName, kInternalUserDb))
        return Status(ErrorCode::InternalError, "Requested privilege document for the internal user");
    // The name is checked before it becomes part of a namespace below.
    if (!NamespaceString::isValidDatabaseName(dbname))
        return Status(ErrorCode::BadValue, "Bad database name \"" + dbname + "\"");
    // A user of dbname itself is looked up with a null source, a user of another database with
    // that database as source. For u@test, dbname "test" queries for null and dbname "other"
    // queries for "test".
    const bool ownDatabase = user.getDB() == dbname;
    BSONObjBuilder query;
    query.append(authz::v1UserNameFieldName, user.getUser());
    if (ownDatabase)
        query.appendNull(authz::v1UserSourceFieldName);
    else
        query.append(authz::v1UserSourceFieldName, user.getDB());
    const NamespaceString usersNamespace(dbname + ".system.users");
    // Found into a local first, so that result is written only after the checks below have passed.
    BSONObj found;
    const Status status = findOne(usersNamespace, query.obj(), &found);
    if (status.code() == ErrorCode::NoMatchingDocument) {
        return Status(ErrorCode::UserNotFound, "auth: couldn't find user " + user.getFullName() + ", " +
                          usersNamespace.ns().toString());
    }
    if (!status.isOK())
        return status;
    // Only a user of this very database needs the password field; a document naming another
    // database as source is returned without this check.
    if (ownDatabase && !found.hasFieldNamed(authz::passwordFieldName)) {
        return Status(ErrorCode::AuthSchemaIncompatible,
                      "User documents with schema version 1 must have a \"" + authz::passwordFieldName +
                          "\" field.");
    }
    *result = found.getOwned();
    return Status::OK();
}

}  // namespace telvo
