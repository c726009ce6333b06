/*
 * Hands out reference-counted User objects from a cache keyed by user name, loading a missing one
 * through the external state, and also renders and writes authorization data. One mutex guards the
 * cache, the cached schema version, the generation and the fetch flag. A loader marks a fetch,
 * drops the mutex while it reads, retakes it and caches the result only if the generation has not
 * moved; otherwise the caller gets the user marked invalid. An acquired user goes back through
 * releaseUser, which deletes it at the last release.
 */
#include "telvo/db/auth/authorization_manager.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

std::atomic<bool> compatibilityDocumentSupport{true};

// While internalSecurity.user is null no name counts as internal, and the lookup goes through the
// cache like any other.
bool isInternalUser(const UserName& userName) {
    return internalSecurity.user && userName == internalSecurity.user->getName();
}

// For users of this database loadLegacyUser sets credentials without reading a document and takes
// the roles from "admin".
const char* const kExternalDb = "$external";

}  // namespace

// Holds the cache mutex for one cache operation and, for a loader, frames
// its fetch phase: beginFetch releases the mutex, endFetch retakes it, and
// the destructor ends the phase and wakes every waiter.
class AuthorizationManager::CacheGuard {
public:
    explicit CacheGuard(AuthorizationManager* manager) : _manager(manager), _lock(manager->_cacheMutex) {}
    CacheGuard(const CacheGuard&) = delete;
    CacheGuard& operator=(const CacheGuard&) = delete;

    // A loader may return early between beginFetch and endFetch, with the mutex released, so it is
    // retaken here before the shared flag changes. Without this an error return would leave
    // _fetchInProgress set and later loaders waiting forever.
    ~CacheGuard() {
        if (!_lock.owns_lock())
            _lock.lock();
        if (_isFetchPhaseBusy) {
            fassert(17190, _manager->_fetchInProgress);
            _manager->_fetchInProgress = false;
            _manager->_fetchDone.notify_all();
        }
    }

    bool otherFetchInProgress() const {
        return _manager->_fetchInProgress;
    }
    // A wake-up may be spurious, or another loader may have begun first, so callers test their
    // condition again in a loop. The assertion stops a loader from waiting for its own phase to
    // end.
    void waitForFetchDone() {
        fassert(17222, !_isFetchPhaseBusy);
        _manager->_fetchDone.wait(_lock);
    }
    // Needs the mutex held and no other fetch running, whichever user that fetch is for. The
    // generation is copied before the mutex is released, so an invalidation during the read shows
    // up in isSameGeneration.
    void beginFetch() {
        fassert(17191, !_manager->_fetchInProgress);
        _isFetchPhaseBusy = true;
        _manager->_fetchInProgress = true;
        _startGeneration = _manager->_cacheGeneration;
        _lock.unlock();
    }
    // Leaves _fetchInProgress set until the destructor runs, so the loader can cache its result
    // before a waiter looks.
    void endFetch() {
        _lock.lock();
    }
    // Valid only after beginFetch and with the mutex retaken. A fetch that began at generation 7
    // and now finds 8 may have read data from before a change, so its result must not enter the
    // cache.
    bool isSameGeneration() const {
        fassert(17223, _isFetchPhaseBusy);
        fassert(17231, _lock.owns_lock());
        return _startGeneration == _manager->_cacheGeneration;
    }

private:
    AuthorizationManager* _manager;
    std::unique_lock<std::mutex> _lock;
    uint64_t _startGeneration = 0;
    bool _isFetchPhaseBusy = false;
};

AuthorizationManager::AuthorizationManager()
    : AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()) {}

AuthorizationManager::AuthorizationManager(std::unique_ptr<AuthzManagerExternalState> externalState)
    : _externalState(std::move(externalState)) {}

// Deletes the users still cached. An invalidated user has left the map and is deleted by its last
// releaseUser, which needs this manager alive.
AuthorizationManager::~AuthorizationManager() {
    for (auto& entry : _userCache) {
        fassert(17265, entry.second != internalSecurity.user);
        delete entry.second;
    }
}

void AuthorizationManager::setCompatibilityDocumentSupport(bool enabled) {
    compatibilityDocumentSupport.store(enabled);
}

bool AuthorizationManager::getCompatibilityDocumentSupport() {
    return compatibilityDocumentSupport.load();
}

// A failed read yields schemaVersionUnknown and is not remembered, so the next call tries again.
int AuthorizationManager::getAuthorizationVersion() {
    CacheGuard guard(this);
    if (_cachedSchemaVersion != schemaVersionUnknown)
        return _cachedSchemaVersion;
    while (guard.otherFetchInProgress())
        guard.waitForFetchDone();
    // The fetch just waited for may have stored the version, which spares a second read.
    if (_cachedSchemaVersion != schemaVersionUnknown)
        return _cachedSchemaVersion;
    guard.beginFetch();
    int version = schemaVersionUnknown;
    const Status status = _externalState->getStoredAuthorizationVersion(&version);
    guard.endFetch();
    if (!status.isOK()) {
        warning() << "Could not determine schema version of authorization data. " << status.toString();
        return schemaVersionUnknown;
    }
    // An invalidation during the read may have outdated the version, so this caller gets it but it
    // is not cached.
    if (guard.isSameGeneration())
        _cachedSchemaVersion = version;
    return version;
}

// Only a positive answer is remembered; a false or failed result is read again at the next call.
// The read runs outside the fetch phase, so it neither waits for a user load nor delays one.
StatusWith<bool> AuthorizationManager::findAnyUserDocument() {
    if (_userDocumentsKnownToExist.load(std::memory_order_acquire))
        return StatusWith<bool>(true);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(_cacheMutex);
        generation = _cacheGeneration;
    }
    const StatusWith<bool> found = _externalState->findAnyUserDocument();
    // Remembered only when no invalidation ran during the read: the read may
    // have seen a user that a write since then removed.
    if (found.isOK() && found.getValue()) {
        std::lock_guard<std::mutex> lock(_cacheMutex);
        if (generation == _cacheGeneration)
            _userDocumentsKnownToExist.store(true, std::memory_order_release);
    }
    return found;
}

bool AuthorizationManager::hasAnyUserDocuments() {
    const StatusWith<bool> found = findAnyUserDocument();
    return found.isOK() && found.getValue();
}

bool AuthorizationManager::tryAcquireAuthzUpdateLock(StringData why) {
    return _externalState->tryAcquireAuthzUpdateLock(why);
}

void AuthorizationManager::releaseAuthzUpdateLock() {
    _externalState->releaseAuthzUpdateLock();
}

// Returns a cached user at once, even while another fetch runs. On a miss it waits and searches
// again, since the finished fetch may have added this very user. Null means the name is absent and
// no fetch is running, so a caller that still holds the mutex may call beginFetch directly.
User* AuthorizationManager::lookUpWaiting(CacheGuard& guard, const UserName& userName) {
    while (true) {
        const auto it = _userCache.find(userName);
        if (it != _userCache.end())
            return it->second;
        if (!guard.otherFetchInProgress())
            return nullptr;
        guard.waitForFetchDone();
    }
}

// On success the caller holds one reference and gives it back through releaseUser; the internal
// user is neither cached nor counted. On failure acquiredUser is left untouched.
Status AuthorizationManager::acquireUser(const UserName& userName, User** acquiredUser) {
    if (isInternalUser(userName)) {
        *acquiredUser = internalSecurity.user;
        return Status::OK();
    }
    CacheGuard guard(this);
    if (User* cached = lookUpWaiting(guard, userName)) {
        fassert(16914, cached != nullptr);
        fassert(17003, cached->isValid());
        fassert(17008, cached->getRefCount() > 0);
        cached->incrementRefCount();
        *acquiredUser = cached;
        return Status::OK();
    }

    // Copied under the mutex, because beginFetch gives it up and other threads may then change the
    // member.
    int version = _cachedSchemaVersion;
    guard.beginFetch();
    std::unique_ptr<User> user;
    Status status = Status::OK();
    // The second round serves a schema that changed after its version was cached. If legacy is
    // cached and loadLegacyUser reports AuthSchemaIncompatible, version becomes unknown, the
    // stored one is read anew and picks the loader again. A second mismatch goes back to the
    // caller.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (version == schemaVersionUnknown) {
            status = _externalState->getStoredAuthorizationVersion(&version);
            if (!status.isOK())
                return status;
        }
        switch (version) {
            case schemaVersionLegacy:
                status = loadLegacyUser(userName, &user);
                break;
            case schemaVersionUpgrading:
            case schemaVersionCurrent:
                status = loadUserFromDescription(userName, &user);
                break;
            default:
                return Status(ErrorCode::BadValue,
                              "Illegal value for authorization data schema version, " + std::to_string(version));
        }
        if (status.code() != ErrorCode::AuthSchemaIncompatible)
            break;
        version = schemaVersionUnknown;
    }
    if (!status.isOK())
        return status;

    guard.endFetch();
    user->incrementRefCount();
    if (guard.isSameGeneration()) {
        _userCache[userName] = user.get();
        if (_cachedSchemaVersion == schemaVersionUnknown)
            _cachedSchemaVersion = version;
    } else {
        // The data may already be outdated. The caller still gets the object, and the invalid mark
        // keeps releaseUser from erasing a newer entry of the same name.
        user->invalidate();
    }
    *acquiredUser = user.release();
    return Status::OK();
}

// Like acquireUser, but for version-1 data it also looks for the user's roles in dbname. A cached
// user of another schema version is returned as it is.
Status AuthorizationManager::acquireLegacyUserForDatabase(const UserName& userName, const std::string& dbname,
                                                         User** acquiredUser) {
    if (isInternalUser(userName)) {
        *acquiredUser = internalSecurity.user;
        return Status::OK();
    }
    CacheGuard guard(this);
    std::unique_ptr<User> user;
    if (User* cached = lookUpWaiting(guard, userName)) {
        fassert(17225, cached->isValid());
        if (cached->getSchemaVersion() != schemaVersionLegacy || cached->isDatabaseProbed(dbname)) {
            cached->incrementRefCount();
            *acquiredUser = cached;
            return Status::OK();
        }
        // Other callers may hold the cached object, so it is not changed in place. With "test" and
        // "admin" probed and "sales" asked for, the clone gains the roles from "sales" and then
        // replaces the entry.
        user.reset(cached->clone());
    }
    // lookUpWaiting returns a hit without waiting, so a fetch may still be running here, and
    // beginFetch asserts that none is.
    while (guard.otherFetchInProgress())
        guard.waitForFetchDone();
    guard.beginFetch();

    if (!user) {
        Status status = loadLegacyUser(userName, &user);
        if (status.code() == ErrorCode::AuthSchemaIncompatible) {
            status = loadUserFromDescription(userName, &user);
            guard.endFetch();
            if (!status.isOK())
                return status;
            user->incrementRefCount();
            if (guard.isSameGeneration()) {
                // The data is not in the version-1 schema, so users and version cached earlier are
                // dropped. Clearing must come before the insertion, or the new user would be
                // invalidated too, and after the generation check, because it advances the
                // generation itself.
                clearUserCacheLocked();
                _userCache[userName] = user.get();
            } else {
                user->invalidate();
            }
            *acquiredUser = user.release();
            return Status::OK();
        }
        if (!status.isOK())
            return status;
    }

    // A user just built by loadLegacyUser already has its own database, "admin" and "$external"
    // probed, so these need no further read.
    if (!user->isDatabaseProbed(dbname)) {
        BSONObj userDoc;
        const Status status = _externalState->getLegacyUserDocument(dbname, userName, &userDoc);
        if (status.isOK()) {
            const Status roles = V1UserDocumentParser::initializeRoles(user.get(), userDoc, dbname);
            if (!roles.isOK())
                return roles;
            grantLegacyRolePrivileges(user.get());
            user->markDatabaseProbed(dbname);
        } else if (status.code() != ErrorCode::UserNotFound) {
            return status;
        }
    }

    guard.endFetch();
    user->incrementRefCount();
    if (guard.isSameGeneration()) {
        // The replaced entry must be marked invalid. Its holders release it later, and releaseUser
        // erases by name while a user is valid, which would remove the new entry.
        User*& entry = _userCache[userName];
        if (entry)
            entry->invalidate();
        entry = user.get();
    } else {
        user->invalidate();
    }
    *acquiredUser = user.release();
    return Status::OK();
}

void AuthorizationManager::releaseUser(User* user) {
    if (user == internalSecurity.user)
        return;
    CacheGuard guard(this);
    user->decrementRefCount();
    if (user->getRefCount() > 0)
        return;
    // An invalid user has left the map already, and a newer one may stand under its name, so only
    // a valid user is erased. This comes before the delete because the name is read from the
    // object.
    if (user->isValid())
        _userCache.erase(user->getName());
    delete user;
}

// The generation advances even when the name is not cached, because a fetch in progress may have
// read the old data. An evicted user is not deleted here; its holders keep it until releaseUser.
void AuthorizationManager::invalidateUser(const UserName& userName) {
    CacheGuard guard(this);
    advanceGenerationLocked();
    const auto it = _userCache.find(userName);
    if (it == _userCache.end())
        return;
    it->second->invalidate();
    _userCache.erase(it);
}

// Compares the database part of the user name, not the databases where roles are held.
void AuthorizationManager::invalidateUsersOfDatabase(const std::string& dbname) {
    CacheGuard guard(this);
    advanceGenerationLocked();
    for (auto it = _userCache.begin(); it != _userCache.end();) {
        if (it->first.getDB() == dbname) {
            it->second->invalidate();
            it = _userCache.erase(it);
        } else {
            ++it;
        }
    }
}

void AuthorizationManager::invalidateUserCache() {
    CacheGuard guard(this);
    clearUserCacheLocked();
}

// Needs the mutex held. Unlike the methods for one user or one database, it also forgets the
// schema version, so the next load reads it again. Users are marked but not deleted, since they
// still have holders.
void AuthorizationManager::clearUserCacheLocked() {
    advanceGenerationLocked();
    for (auto& entry : _userCache) {
        fassert(17266, entry.second != internalSecurity.user);
        entry.second->invalidate();
    }
    _userCache.clear();
    _cachedSchemaVersion = schemaVersionUnknown;
}

// Needs the mutex held. The higher generation keeps a running load from being cached and a running
// findAnyUserDocument from remembering its answer; the flag drops an answer remembered earlier.
void AuthorizationManager::advanceGenerationLocked() {
    ++_cacheGeneration;
    _userDocumentsKnownToExist.store(false, std::memory_order_release);
}

Status AuthorizationManager::initialize() {
    invalidateUserCache();
    return _externalState->initialize();
}

namespace {

bool isAuthzNamespace(StringData ns) {
    return ns == authz::rolesNs.ns() || ns == authz::usersNs.ns() || ns == authz::versionNs.ns();
}

// Every namespace of the authorization data is in "admin": a document write
// elsewhere, nearly every one, is told apart by its first bytes.
bool isAuthzNamespace(const char* ns) {
    // The explicit StringData picks the other overload; passing ns itself would call this function
    // again without end.
    return std::strncmp(ns, "admin.", 6) == 0 && isAuthzNamespace(StringData(ns));
}

// A command on the admin command namespace that is not listed counts as a change: a needless
// clearing costs a reload, a missed change leaves outdated users. Thus {drop: "system.users"}
// gives true, and so does {renameCollection: "admin.tmp", to: "admin.system.users"}, since either
// end of the rename is enough.
bool commandAffectsAuthzData(StringData ns, const BSONObj& command) {
    if (ns != authz::adminCommandNs.ns())
        return false;
    const BSONElement first = command.firstElement();
    const StringData name = first.fieldNameSlice();
    if (name == "drop") {
        const std::string target = first.str();
        return target == authz::rolesNs.coll() || target == authz::usersNs.coll() ||
            target == authz::versionNs.coll();
    }
    if (name == "dropDatabase")
        return true;
    if (name == "renameCollection")
        return isAuthzNamespace(first.str()) || isAuthzNamespace(command.getField("to").str());
    if (name == "dropIndexes" || name == "deleteIndexes" || name == "create")
        return false;
    return true;
}

// Any database's "system.users": where version-1 users are stored. Asked
// of every document write, so it reads the text in place.
bool isLegacyUsersNamespace(const char* ns) {
    // The first dot ends the database name: "test.system.users" matches, while
    // "test.a.system.users" leaves "a.system.users" and does not.
    const char* const dot = std::strchr(ns, '.');
    return dot && std::strcmp(dot + 1, "system.users") == 0;
}

}  // namespace

// Decides from the operation letter and namespace alone, without the document. The namespace tests
// must cover those in logOp, or a write that logOp acts on would be reported here as unread.
bool AuthorizationManager::readsWrite(const char* op, const char* ns) const {
    if (_externalState->readsWrite(op, ns))
        return true;
    switch (op[0]) {
        case 'i':
        case 'u':
        case 'd':
            return isAuthzNamespace(ns) || isLegacyUsersNamespace(ns);
        case 'n':
            return false;
        default:
            // A command's effect depends on the command document.
            return true;
    }
}

// The external state gets the operation first, whatever it touches. An unknown operation letter
// counts as a change to authorization data and clears the cache.
void AuthorizationManager::logOp(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2, bool* b) {
    _externalState->logOp(op, ns, o, o2, b);
    bool affectsAuthzData = true;
    switch (op[0]) {
        case 'i':
        case 'u':
        case 'd':
            affectsAuthzData = isAuthzNamespace(ns);
            break;
        case 'c':
            affectsAuthzData = commandAffectsAuthzData(ns, o);
            break;
        case 'n':
            affectsAuthzData = false;
            break;
        default:
            break;
    }
    // Version-1 users are read from every database's "system.users", so a
    // write to any of them may change a cached user. Every other write that
    // leaves the authorization data alone takes no lock: every write of the
    // server comes here.
    const bool mayChangeLegacyUser =
        !affectsAuthzData && (op[0] == 'i' || op[0] == 'u' || op[0] == 'd') && isLegacyUsersNamespace(ns);
    if (!affectsAuthzData && !mayChangeLegacyUser)
        return;
    CacheGuard guard(this);
    // The cached version may be read only under the mutex. An insert into "test.system.users"
    // clears the cache when that version is legacy and leaves it alone when it is current.
    if (mayChangeLegacyUser && _cachedSchemaVersion == schemaVersionLegacy)
        affectsAuthzData = true;
    if (affectsAuthzData)
        clearUserCacheLocked();
}

Status AuthorizationManager::loadUserFromDescription(const UserName& userName, std::unique_ptr<User>* result) {
    BSONObj description;
    const Status status = _externalState->getUserDescription(userName, &description);
    if (!status.isOK())
        return status;
    auto user = std::make_unique<User>(userName);
    const Status initialized = initUserFromDescription(user.get(), description);
    if (!initialized.isOK())
        return initialized;
    *result = std::move(user);
    return Status::OK();
}

// The name is compared before anything is written to the user. A later failure leaves it partly
// filled, so the caller must discard it, as loadUserFromDescription does.
Status AuthorizationManager::initUserFromDescription(User* user, const BSONObj& description) {
    const std::string name = V2UserDocumentParser::readUserName(description);
    if (name != user->getName().getUser()) {
        return Status(ErrorCode::BadValue, "User name from privilege document \"" + name +
                          "\" doesn't match name of provided User \"" + user->getName().getUser().toString() +
                          "\"");
    }
    Status status = V2UserDocumentParser::initializeCredentials(user, description);
    if (!status.isOK())
        return status;
    status = V2UserDocumentParser::initializeRoles(description, user);
    if (!status.isOK())
        return status;
    return V2UserDocumentParser::initializeInheritedPrivileges(description, user);
}

// The document in the user's own database must exist, while the one in "admin" may be missing. So
// "u@test" ends with "$external", "test" and "admin" probed, and "u@admin" needs a single read.
// Privileges are granted last, once the roles from both documents are in place.
Status AuthorizationManager::loadLegacyUser(const UserName& userName, std::unique_ptr<User>* result) {
    const bool external = userName.getDB() == kExternalDb;
    const bool admin = userName.getDB() == "admin";
    auto user = std::make_unique<User>(userName);
    user->markLegacySchema();
    user->markDatabaseProbed(kExternalDb);
    if (!external) {
        BSONObj userDoc;
        Status status = _externalState->getLegacyUserDocument(userName.getDB().toString(), userName, &userDoc);
        if (!status.isOK())
            return status;
        status = V1UserDocumentParser::initializeRoles(user.get(), userDoc, userName.getDB());
        if (!status.isOK())
            return status;
        status = V1UserDocumentParser::initializeCredentials(user.get(), userDoc);
        if (!status.isOK())
            return status;
        user->markDatabaseProbed(userName.getDB());
    } else {
        user->setCredentials({std::string(), true});
    }
    if (!admin) {
        BSONObj adminDoc;
        const Status status = _externalState->getLegacyUserDocument("admin", userName, &adminDoc);
        if (status.isOK()) {
            const Status roles = V1UserDocumentParser::initializeRoles(user.get(), adminDoc, "admin");
            if (!roles.isOK())
                return roles;
        } else if (status.code() != ErrorCode::UserNotFound) {
            return status;
        }
        // Marked even when no document was found, so a later request for "admin" does not read
        // again.
        user->markDatabaseProbed("admin");
    }
    grantLegacyRolePrivileges(user.get());
    *result = std::move(user);
    return Status::OK();
}

// Goes through all roles the user holds, including those of earlier probes, and runs again after a
// further database adds roles.
void AuthorizationManager::grantLegacyRolePrivileges(User* user) {
    PrivilegeVector privileges;
    for (RoleNameIterator roles = user->getRoles(); roles.more();) {
        const RoleName& role = roles.next();
        RoleGraph::addPrivilegesForBuiltinRole(role, &privileges);
        if (role == authz::userAdminAnyDatabaseRole) {
            ActionSet actions;
            for (const ActionType& action : {ActionType::find, ActionType::insert, ActionType::update,
                                             ActionType::remove, ActionType::createIndex, ActionType::dropIndex})
                actions.addAction(action);
            for (const NamespaceString* ns : {&authz::versionNs, &authz::newUsersNs, &authz::backupUsersNs})
                privileges.push_back(Privilege(ResourcePattern::forExactNamespace(*ns), actions));
        }
    }
    user->addPrivileges(privileges);
}

// Read from the external state and not from the cache, so the result can be newer than a cached
// User.
Status AuthorizationManager::getUserDescription(const UserName& userName, BSONObj* result) {
    return _externalState->getUserDescription(userName, result);
}

Status AuthorizationManager::getRoleDescription(const RoleName& roleName, bool showPrivileges, BSONObj* result) {
    return _externalState->getRoleDescription(roleName, showPrivileges, result);
}

Status AuthorizationManager::getRoleDescriptionsForDB(const std::string& dbname, bool showPrivileges,
                                                      bool showBuiltinRoles, std::vector<BSONObj>* result) {
    return _externalState->getRoleDescriptionsForDB(dbname, showPrivileges, showBuiltinRoles, result);
}

Status AuthorizationManager::queryAuthzDocument(const NamespaceString& collectionName, const BSONObj& query,
                                                const BSONObj& projection,
                                                const AuthzManagerExternalState::QueryCallback& resultProcessor) {
    return _externalState->query(collectionName, query, projection, resultProcessor);
}

Status AuthorizationManager::updateAuthzDocument(const NamespaceString& collectionName, const BSONObj& query,
                                                 const BSONObj& updatePattern, bool upsert, bool multi,
                                                 const BSONObj& writeConcern, int* numUpdated) {
    return _externalState->update(collectionName, query, updatePattern, upsert, multi, writeConcern, numUpdated);
}

// The document write methods do not drop cached users themselves; that is left to logOp and the
// invalidate methods.
Status AuthorizationManager::insertUserDocument(const BSONObj& userObj, const BSONObj& writeConcern) {
    return _externalState->insertUserDocument(userObj, writeConcern);
}

Status AuthorizationManager::updateUserDocument(const UserName& user, const BSONObj& updateObj,
                                                const BSONObj& writeConcern) {
    return _externalState->updateUserDocument(user, updateObj, writeConcern);
}

Status AuthorizationManager::removeUserDocuments(const BSONObj& query, const BSONObj& writeConcern,
                                                 int* numRemoved) {
    return _externalState->removeUserDocuments(query, writeConcern, numRemoved);
}

namespace {

Status roleModificationFailedOr(const Status& status) {
    return translateWriteError(status, ErrorCode::RoleModificationFailed);
}

}  // namespace

Status AuthorizationManager::insertRoleDocument(const BSONObj& roleObj, const BSONObj& writeConcern) {
    const Status status = _externalState->insert(authz::rolesNs, roleObj, writeConcern);
    if (status.code() == ErrorCode::DuplicateKey) {
        return Status(ErrorCode::DuplicateKey, "Role \"" + roleObj.getField(authz::roleNameFieldName).str() + "@" +
                          roleObj.getField(authz::roleDbFieldName).str() + "\" already exists");
    }
    return roleModificationFailedOr(status);
}

// Upsert is false, so an unknown role is reported as RoleNotFound and not created. The query needs
// both name and database, as two databases may use the same role name.
Status AuthorizationManager::updateRoleDocument(const RoleName& role, const BSONObj& updateObj,
                                                const BSONObj& writeConcern) {
    BSONObjBuilder query;
    query.append(authz::roleNameFieldName, role.getRole());
    query.append(authz::roleDbFieldName, role.getDB());
    const Status status = _externalState->updateOne(authz::rolesNs, query.obj(), updateObj, false, writeConcern);
    if (status.code() == ErrorCode::NoMatchingDocument)
        return Status(ErrorCode::RoleNotFound, "Role " + role.getFullName() + " not found");
    return roleModificationFailedOr(status);
}

Status AuthorizationManager::removeRoleDocuments(const BSONObj& query, const BSONObj& writeConcern,
                                                 int* numRemoved) {
    return roleModificationFailedOr(_externalState->remove(authz::rolesNs, query, writeConcern, numRemoved));
}

// Can be repeated: upsert creates a missing version document, and NoMatchingDocument counts as
// success here.
Status AuthorizationManager::ensureSchemaVersionDocument() {
    BSONObjBuilder version;
    version.append(authz::versionFieldName, schemaVersionCurrent);
    BSONObjBuilder update;
    update.append("$set", version.obj());
    const Status status =
        _externalState->updateOne(authz::versionNs, authz::versionDocQuery, update.obj(), true, BSONObj());
    return status.code() == ErrorCode::NoMatchingDocument ? Status::OK() : status;
}

// Stops at the first privilege that cannot be rendered, with earlier ones already appended, so the
// caller must then drop the array.
Status AuthorizationManager::renderPrivileges(const PrivilegeVector& privileges, BSONArrayBuilder* array) {
    for (const Privilege& privilege : privileges) {
        ParsedPrivilege parsed;
        std::string message;
        if (!ParsedPrivilege::fromPrivilege(privilege, &parsed, &message))
            return Status(ErrorCode::BadValue, message);
        array->append(parsed.toBSON());
    }
    return Status::OK();
}

// Lists what the role is granted directly, not what it inherits, and sets result only on success.
// Role "r" of "test" gives _id "test.r", role "r" and db "test", followed by the two arrays, which
// may be empty.
Status AuthorizationManager::getBSONForRole(RoleGraph* graph, const RoleName& roleName, BSONObj* result) {
    if (!graph->roleExists(roleName))
        return Status(ErrorCode::RoleNotFound, roleName.getFullName() + "does not name an existing role");
    BSONObjBuilder builder;
    builder.append("_id", roleName.getDB().toString() + "." + roleName.getRole().toString());
    builder.append(authz::roleNameFieldName, roleName.getRole());
    builder.append(authz::roleDbFieldName, roleName.getDB());
    BSONArrayBuilder privileges;
    const Status status = renderPrivileges(graph->getDirectPrivileges(roleName), &privileges);
    if (!status.isOK())
        return status;
    builder.appendArray("privileges", privileges.arr());
    BSONArrayBuilder roles;
    for (RoleNameIterator it = graph->getDirectSubordinates(roleName); it.more();) {
        const RoleName& granted = it.next();
        BSONObjBuilder grantedObj;
        grantedObj.append(authz::roleNameFieldName, granted.getRole());
        grantedObj.append(authz::roleDbFieldName, granted.getDB());
        roles.append(grantedObj.obj());
    }
    builder.appendArray("roles", roles.arr());
    *result = builder.obj();
    return Status::OK();
}

}  // namespace telvo
