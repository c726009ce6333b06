// AuthorizationManager: the process's one object through which
// authorization data is read and written and through which connections get
// their User objects. It owns its storage (an AuthzManagerExternalState,
// deleted with it), caches one User per UserName for all connections, knows
// the schema version of the stored data, and drops cached users whenever
// that data may have changed.
//
// Every User handed out by the acquire operations, except the internal
// user, is given back exactly once through releaseUser; its holder may use
// it until then, also after it was invalidated, and asks User::isValid to
// decide when to acquire it again.
//
// Any thread may call the manager. The cache mutex guards the cache, the
// cached schema version and the fetch state; no storage operation runs
// while it is held: a loader works in a fetch phase (one at a time) with the
// mutex released, and an invalidation during it keeps the loaded user out
// of the cache. Whether authorization is enabled is set at start-up and
// read without the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/authz_manager_external_state.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BSONArrayBuilder;
class RoleGraph;
class User;

class AuthorizationManager {
public:
    static constexpr int schemaVersionUnknown = 0;  // not yet read; never stored
    static constexpr int schemaVersionLegacy = 1;
    static constexpr int schemaVersionUpgrading = 2;
    static constexpr int schemaVersionCurrent = 3;

    // Over the in-memory store.
    AuthorizationManager();
    // Takes ownership of the storage of authorization data.
    explicit AuthorizationManager(std::unique_ptr<AuthzManagerExternalState> externalState);
    AuthorizationManager(const AuthorizationManager&) = delete;
    AuthorizationManager& operator=(const AuthorizationManager&) = delete;
    // Deletes every cached user, whatever its references, then the storage.
    ~AuthorizationManager();

    void setAuthEnabled(bool enabled) {
        _authEnabled.store(enabled, std::memory_order_relaxed);
    }
    bool isAuthEnabled() const {
        return _authEnabled.load(std::memory_order_relaxed);
    }

    // The process-wide flag copied from the parameter
    // "supportCompatibilityFormPrivilegeDocuments"; true until set.
    static void setCompatibilityDocumentSupport(bool enabled);
    static bool getCompatibilityDocumentSupport();

    // The schema version of the stored data; 0 when it could not be read.
    int getAuthorizationVersion();
    // Whether "admin.system.users" holds a document, or why that is unknown.
    // A found document is remembered until the cache generation next
    // advances, which every write that may remove one does (logOp, the
    // invalidations); "none" and failures are never remembered, so a user
    // written since is always seen.
    StatusWith<bool> findAnyUserDocument();
    bool hasAnyUserDocuments();

    bool tryAcquireAuthzUpdateLock(StringData why);
    void releaseAuthzUpdateLock();

    // On success *acquiredUser holds one more reference for the caller.
    Status acquireUser(const UserName& userName, User** acquiredUser);
    // As acquireUser; a version-1 user has also had its roles on dbname read.
    Status acquireLegacyUserForDatabase(const UserName& userName, const std::string& dbname,
                                        User** acquiredUser);
    void releaseUser(User* user);

    void invalidateUser(const UserName& user);
    void invalidateUsersOfDatabase(const std::string& dbname);
    void invalidateUserCache();

    // Clears the cache, then initializes the storage.
    Status initialize();

    // Every write logged for replication: passed to the storage, then the
    // cache is cleared when the write may change authorization data.
    void logOp(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2, bool* b);
    // False when logOp would do nothing with any write of op on ns, in the
    // storage or the cache.
    bool readsWrite(const char* op, const char* ns) const;

    Status getUserDescription(const UserName& userName, BSONObj* result);
    Status getRoleDescription(const RoleName& roleName, bool showPrivileges, BSONObj* result);
    Status getRoleDescriptionsForDB(const std::string& dbname, bool showPrivileges, bool showBuiltinRoles,
                                    std::vector<BSONObj>* result);
    Status queryAuthzDocument(const NamespaceString& collectionName, const BSONObj& query,
                              const BSONObj& projection, const AuthzManagerExternalState::QueryCallback& resultProcessor);
    Status updateAuthzDocument(const NamespaceString& collectionName, const BSONObj& query,
                               const BSONObj& updatePattern, bool upsert, bool multi, const BSONObj& writeConcern,
                               int* numUpdated);
    Status insertUserDocument(const BSONObj& userObj, const BSONObj& writeConcern);
    Status updateUserDocument(const UserName& user, const BSONObj& updateObj, const BSONObj& writeConcern);
    Status removeUserDocuments(const BSONObj& query, const BSONObj& writeConcern, int* numRemoved);
    Status insertRoleDocument(const BSONObj& roleObj, const BSONObj& writeConcern);
    Status updateRoleDocument(const RoleName& role, const BSONObj& updateObj, const BSONObj& writeConcern);
    Status removeRoleDocuments(const BSONObj& query, const BSONObj& writeConcern, int* numRemoved);
    // Writes {currentVersion: 3} into the schema-version document.
    Status ensureSchemaVersionDocument();

    // Converts version-1 authorization data to version 3 in at most
    // maxSteps resumable steps (1 to 2, 2 to 3); each ends by storing the
    // next version. The caller holds the update lock; every write uses
    // writeConcern. OperationIncomplete when steps remain.
    Status upgradeSchema(int maxSteps, const BSONObj& writeConcern);
    Status runSchemaUpgradeStep(const BSONObj& writeConcern, bool* isDone);

    // The role's document as the graph holds it: _id, role, db, privileges
    // (its direct ones) and roles (the roles it holds directly).
    static Status getBSONForRole(RoleGraph* graph, const RoleName& roleName, BSONObj* result);
    // Appends the document form of each privilege; BadValue at the first
    // that has none.
    static Status renderPrivileges(const PrivilegeVector& privileges, BSONArrayBuilder* array);

    // The storage, for the schema upgrade and for tests.
    AuthzManagerExternalState* getExternalState() const {
        return _externalState.get();
    }

private:
    class CacheGuard;

    Status loadUserFromDescription(const UserName& userName, std::unique_ptr<User>* result);
    Status initUserFromDescription(User* user, const BSONObj& description);
    Status loadLegacyUser(const UserName& userName, std::unique_ptr<User>* result);
    static void grantLegacyRolePrivileges(User* user);
    // Under the cache mutex.
    void clearUserCacheLocked();
    // Under the cache mutex: every answer read under the old generation is
    // stale from here on.
    void advanceGenerationLocked();
    // The cached user under the mutex, after waiting out another fetch.
    User* lookUpWaiting(CacheGuard& guard, const UserName& userName);

    std::atomic<bool> _authEnabled{false};
    std::unique_ptr<AuthzManagerExternalState> _externalState;
    int _cachedSchemaVersion = schemaVersionUnknown;
    std::unordered_map<UserName, User*> _userCache;
    uint64_t _cacheGeneration = 0;
    // A user document was found in the current generation. Set and cleared
    // under _cacheMutex; read without it.
    std::atomic<bool> _userDocumentsKnownToExist{false};
    bool _fetchInProgress = false;
    std::mutex _cacheMutex;
    std::condition_variable _fetchDone;
};

}  // namespace telvo
