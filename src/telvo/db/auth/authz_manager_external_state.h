// AuthzManagerExternalState: the storage of authorization data behind the
// AuthorizationManager: user documents ("admin.system.users", and for
// schema version 1 each database's "system.users"), role documents
// ("admin.system.roles") and the schema-version document
// ("admin.system.version"). The manager owns exactly one, given to its
// constructor and deleted with it.
//
// The generic document operations report storage failures as a Status (a
// database exception raised while query, insert, update, remove,
// createIndex or dropIndexes run comes back as its code and text);
// findOne fills its out-document only on success and answers
// NoMatchingDocument when nothing matches. The non-virtual operations
// express the user-document operations of the manager through them and
// translate the generic codes into those the user commands report.
//
// Called from every connection thread and from replication (logOp); each
// implementation guards its own state. Writers of authorization data are
// serialized by the update lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// UnknownError (a write error of the storage) becomes code with the same
// reason; every other status is returned as it is.
Status translateWriteError(const Status& status, ErrorCode::Error code);

class AuthzManagerExternalState {
public:
    using QueryCallback = std::function<void(const BSONObj&)>;

    virtual ~AuthzManagerExternalState() = default;

    virtual Status initialize() = 0;
    virtual Status getStoredAuthorizationVersion(int* outVersion) = 0;
    // The stored user document with the roles and privileges it inherits.
    virtual Status getUserDescription(const UserName& userName, BSONObj* result) = 0;
    virtual Status getRoleDescription(const RoleName& roleName, bool showPrivileges, BSONObj* result) = 0;
    virtual Status getRoleDescriptionsForDB(const std::string& dbname, bool showPrivileges,
                                            bool showBuiltinRoles, std::vector<BSONObj>* result) = 0;
    virtual Status getAllDatabaseNames(std::vector<std::string>* dbnames) = 0;

    virtual Status findOne(const NamespaceString& collectionName, const BSONObj& query, BSONObj* result) = 0;
    virtual Status query(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& projection,
                         const QueryCallback& resultProcessor) = 0;
    virtual Status insert(const NamespaceString& collectionName, const BSONObj& document,
                          const BSONObj& writeConcern) = 0;
    // update with multi off; NoMatchingDocument "No document found" when
    // nothing was updated.
    virtual Status updateOne(const NamespaceString& collectionName, const BSONObj& query,
                             const BSONObj& updatePattern, bool upsert, const BSONObj& writeConcern);
    virtual Status update(const NamespaceString& collectionName, const BSONObj& query,
                          const BSONObj& updatePattern, bool upsert, bool multi, const BSONObj& writeConcern,
                          int* numUpdated) = 0;
    virtual Status remove(const NamespaceString& collectionName, const BSONObj& query,
                          const BSONObj& writeConcern, int* numRemoved) = 0;
    virtual Status createIndex(const NamespaceString& collectionName, const BSONObj& pattern, bool unique,
                               const BSONObj& writeConcern) = 0;
    virtual Status dropIndexes(const NamespaceString& collectionName, const BSONObj& writeConcern) = 0;

    // The process-wide lock of writers of authorization data; may wait a
    // bounded time. False when it was not taken.
    virtual bool tryAcquireAuthzUpdateLock(StringData why) = 0;
    virtual void releaseAuthzUpdateLock() = 0;

    // Every write logged for replication; the default ignores it.
    virtual void logOp(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2, bool* b) {
        (void)op;
        (void)ns;
        (void)o;
        (void)o2;
        (void)b;
    }
    // False when logOp does nothing with any write of op on ns. Every state
    // reads writes to namespaces of "admin" only: the user cache's listener
    // turns away a run of inserts elsewhere by the namespace alone.
    virtual bool readsWrite(const char* op, const char* ns) const {
        (void)op;
        (void)ns;
        return false;
    }

    // Whether "admin.system.users" holds a document: true or false, or the
    // failure of the lookup (never counted as either answer).
    StatusWith<bool> findAnyUserDocument();
    // True only when a lookup found a document.
    bool hasAnyUserDocuments();
    Status insertUserDocument(const BSONObj& userObj, const BSONObj& writeConcern);
    Status updateUserDocument(const UserName& user, const BSONObj& updateObj, const BSONObj& writeConcern);
    Status removeUserDocuments(const BSONObj& query, const BSONObj& writeConcern, int* numRemoved);
    // The user's version-1 document in dbname's "system.users".
    Status getLegacyUserDocument(const std::string& dbname, const UserName& user, BSONObj* result);

protected:
    AuthzManagerExternalState() = default;

private:
    AuthzManagerExternalState(const AuthzManagerExternalState&) = delete;
    AuthzManagerExternalState& operator=(const AuthzManagerExternalState&) = delete;
};

}  // namespace telvo
