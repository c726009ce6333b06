/*
 * Decides whether a client may do something, from the users authenticated in its session. A check
 * asks the external state's policy first, then the users' privileges, looked up under the patterns
 * of a ResourceSearchList, and last the localhost exception. The latest answer given by the users
 * is kept with the version of the user set, so that a repeated check can be answered from it.
 * Between requests, users whose data became invalid are fetched anew, and those that cannot be
 * fetched lose their privileges until they can. Users acquired from the AuthorizationManager are
 * handed back with releaseUser when they leave the session.
 */
#include "telvo/db/auth/authorization_session.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/auth/authentication_session.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The sessions of every client record (Client::initThread): a new session
// over the server's policy, AuthzSessionExternalStateTelvod. Registered
// beside the session's code, so that any program that can make a session
// also deletes it.
class ClientSessionsOfThisServer final : public ClientSessionHooks {
public:
    AuthorizationSession* newAuthorizationSession() override {
        return new AuthorizationSession(std::make_unique<AuthzSessionExternalStateTelvod>());
    }
    void deleteSession(AuthorizationSession* session) override {
        delete session;
    }
    // Deleting needs the complete type, hence the include of authentication_session.h.
    void deleteSession(AuthenticationSession* session) override {
        delete session;
    }
};

ClientSessionsOfThisServer clientSessions;
// Exists for its initializer, which registers the hooks during static initialization. It must stay
// below clientSessions: objects of one source file are initialized in the order of their
// definitions.
const bool clientSessionsRegistered = [] {
    setClientSessionHooks(&clientSessions);
    return true;
}();

// The patterns under which a user's privileges are looked up for the
// target, as keys into the target's own namespace text: at most five, so
// that a check builds no pattern and allocates nothing. A pattern is built
// only once some user holds its match type, and each at most once; the
// order of the list says nothing, since a check unites what every pattern
// grants. The list must not outlive the target.
class ResourceSearchList {
public:
    explicit ResourceSearchList(const ResourcePattern& target) : _target(target) {}
    ResourceSearchList(const ResourceSearchList&) = delete;
    ResourceSearchList& operator=(const ResourceSearchList&) = delete;

    // Adds the target's patterns whose match types are in matchTypes (a bit
    // per type, 1 << type) and were not asked for before.
    void addMatchTypes(std::uint32_t matchTypes) {
        // Leaves the types that are new to the list. If the first user asked for 0110 and the
        // second asks for 1100, only 1000 is built now.
        matchTypes &= ~_typesAsked;
        _typesAsked |= matchTypes;
        while (matchTypes != 0) {
            // The index of the lowest set bit is the match type, and the next line clears that
            // bit: 1100 yields type 2 and becomes 1000, which yields type 3.
            addPatternOf(static_cast<MatchType>(std::countr_zero(matchTypes)));
            matchTypes &= matchTypes - 1;
        }
    }

    // Can be smaller than the number of types asked for, as a type that cannot apply to the target
    // adds nothing.
    size_t size() const {
        return _size;
    }
    // The key's text points into the target's namespace or into _databaseWithoutDot, so it is
    // valid only while the target and this list live.
    ResourcePatternKey operator[](size_t i) const {
        return ResourcePatternKey{_types[i], StringData(_texts[i], _textSizes[i])};
    }

private:
    // Finds the namespace's first dot (_dotAt, null when there is none) and
    // whether the collection part after it starts with "system.", as
    // NamespaceString::isSystem says; once per list.
    void findDot(StringData ns) {
        if (_dotSearched)
            return;
        _dotSearched = true;
        static constexpr StringData kSystemPrefix("system.");
        const char* const text = ns.rawData();
        const char* const end = text + ns.size();
        // Only the first dot separates database and collection: "test.a.b" is the collection "a.b"
        // in "test".
        const char* const dotAt = std::find(text, end, '.');
        if (dotAt == end)
            return;
        _dotAt = dotAt;
        // The length is compared first so that memcmp stays inside the text. For
        // "test.system.users" 12 bytes follow the dot, enough for the 7 of the prefix; for
        // "db.sys" only 3 do, and memcmp is not run.
        _isSystemCollection = static_cast<std::size_t>(end - dotAt - 1) >= kSystemPrefix.size() &&
            std::memcmp(dotAt + 1, kSystemPrefix.rawData(), kSystemPrefix.size()) == 0;
    }

    // The text up to and with the first dot; a namespace without a dot is a
    // database name, whose pattern is the name and a dot.
    StringData databasePattern(StringData ns) {
        // "test.foo" gives "test.", a view into the target's text.
        if (_dotAt)
            return StringData(ns.rawData(), _dotAt - ns.rawData() + 1);
        // Kept in a member because the returned view must outlive this call. The database type is
        // asked for at most once per list, so the string does not change under a key already
        // handed out.
        _databaseWithoutDot = ns.toString() + ".";
        return _databaseWithoutDot;
    }

    // The target's pattern of this match type, if it may be granted under
    // one: the target itself; every resource; for a namespace outside the
    // system collections and the oplogs and for a database, every normal
    // resource; and for a namespace, its database and its collection name.
    void addPatternOf(MatchType matchType) {
        const StringData ns = _target.ns().ns();
        // Comes before the switch, so the target's own type is added with its full text and
        // without the tests for system collections and oplogs. A privilege on exactly
        // "test.system.users" therefore counts where one on the whole database does not.
        if (matchType == _target.matchType()) {
            add(matchType, ns);
            return;
        }
        switch (matchType) {
            case MatchType::matchAnyResource:
                add(matchType, StringData());
                return;
            case MatchType::matchAnyNormalResource:
                if (_target.isDatabasePattern()) {
                    add(matchType, StringData());
                } else if (_target.isExactNamespacePattern()) {
                    findDot(ns);
                    if (!_isSystemCollection && !NamespaceString::isOplogNamespace(ns))
                        add(matchType, StringData());
                }
                return;
            case MatchType::matchDatabaseName:
                if (_target.isExactNamespacePattern()) {
                    findDot(ns);
                    // A grant on the database "test" does not reach "test.system.users"; that
                    // needs a grant on the collection's name, on the exact namespace or on every
                    // resource.
                    if (!_isSystemCollection)
                        add(matchType, databasePattern(ns));
                }
                return;
            case MatchType::matchCollectionName:
                if (_target.isExactNamespacePattern()) {
                    findDot(ns);
                    // The dot is part of the text: "test.foo" gives ".foo", and a namespace
                    // without a dot gives ".".
                    add(matchType, _dotAt ? StringData(_dotAt, ns.rawData() + ns.size() - _dotAt) : StringData("."));
                }
                return;
            // Other types can match only as the target's own, which was dealt with before the
            // switch.
            default:
                return;
        }
    }

    // Checks no bound. It relies on addMatchTypes letting each type through once and on
    // kPatternsMax.
    void add(MatchType matchType, StringData ns) {
        _types[_size] = matchType;
        _texts[_size] = ns.rawData();
        _textSizes[_size] = ns.size();
        ++_size;
    }

    // The target's own type plus the four cases of addPatternOf's switch. A further case there
    // needs a higher number here.
    static constexpr size_t kPatternsMax = 5;

    const ResourcePattern& _target;
    std::uint32_t _typesAsked = 0;
    // Needed beside _dotAt, which is null both before the search and when the text has no dot.
    bool _dotSearched = false;
    const char* _dotAt = nullptr;
    bool _isSystemCollection = false;
    // The patterns added, by part: left uninitialized past _size, so that a
    // list costs nothing to make.
    MatchType _types[kPatternsMax];
    const char* _texts[kPatternsMax];
    size_t _textSizes[kPatternsMax];
    size_t _size = 0;
    std::string _databaseWithoutDot;
};

ActionSet oneAction(const ActionType& action) {
    ActionSet actions;
    actions.addAction(action);
    return actions;
}

// The actions that create an oplog or put, change or take away its entries.
// The secondaries apply whatever the primary's oplog holds, with the rights
// of the server itself, so on an oplog these are granted only on every
// resource (the internal user): the server's own writer and the replica
// set's internal paths write it, no client.
const ActionSet& oplogWriteActions() {
    // Built on the first call and shared from then on; C++ runs the initializer once even if
    // several threads arrive together.
    static const ActionSet actions = [] {
        ActionSet set;
        for (const ActionType& action : {ActionType::insert, ActionType::update, ActionType::remove,
                                         ActionType::createCollection, ActionType::convertToCapped,
                                         ActionType::emptycapped})
            set.addAction(action);
        return set;
    }();
    return actions;
}

// Whether the actions hold one that writes an oplog.
bool writesAnOplog(const ActionSet& actions) {
    // If taking the write actions out changes the set, it held at least one: {find, insert}
    // becomes {find} and gives true, {find} stays as it is and gives false.
    ActionSet others = actions;
    others.removeAllActionsFromSet(oplogWriteActions());
    return !others.equals(actions);
}

// Only an exact namespace counts. A pattern for the whole database that contains an oplog is not
// an oplog target.
bool isOplogTarget(const ResourcePattern& target) {
    return target.isExactNamespacePattern() && NamespaceString::isOplogNamespace(target.ns().ns());
}

// The privileges the localhost exception grants: creating the first user in
// "admin", with its roles.
const ActionSet& localhostExceptionActions() {
    static const ActionSet actions = [] {
        ActionSet set;
        set.addAction(ActionType::createUser);
        set.addAction(ActionType::grantRole);
        return set;
    }();
    return actions;
}

}  // namespace

AuthorizationSession::AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState)
    : _externalState(std::move(externalState)) {}

AuthorizationSession::~AuthorizationSession() {
    // Members are destroyed after this body, so _externalState can still supply the manager here.
    for (UserSet::iterator it = _authenticatedUsers.begin(); it != _authenticatedUsers.end(); ++it)
        getAuthorizationManager().releaseUser(*it);
}

AuthorizationManager& AuthorizationSession::getAuthorizationManager() const {
    return _externalState->getAuthorizationManager();
}

void AuthorizationSession::startRequestWithWork() {
    // Once the policy has said that its startRequest does nothing, it is not called again while
    // the flag stays set.
    if (!_policyStartRequestIdle) {
        _externalState->startRequest();
        _policyStartRequestIdle = _externalState->startRequestIsIdle();
    }
    // The order gives a user whose refresh fails a second try at once: refreshInvalidUsers puts
    // the name on the withheld list, and refetchWithheldUsers goes through that list in the same
    // request.
    if (!allUsersValid())
        refreshInvalidUsers();
    if (!_withheldUsers.empty())
        refetchWithheldUsers();
}

// An invalid user ends in one of three ways: replaced in place by fresh data, removed because it
// no longer exists, or removed with its name kept in _withheldUsers because the fetch failed for
// another reason.
void AuthorizationSession::refreshInvalidUsers() {
    UserSet::iterator it = _authenticatedUsers.begin();
    while (it != _authenticatedUsers.end()) {
        User* user = *it;
        if (user->isValid()) {
            ++it;
            continue;
        }
        AuthorizationManager& manager = getAuthorizationManager();
        // A copy, because the name is still needed for logging and for the withheld list after the
        // user has been released.
        const UserName name = user->getName();
        User* fresh = nullptr;
        const Status status = manager.acquireUser(name, &fresh);
        if (status.isOK()) {
            // The replacement happens inside the fassert's argument, so this is not a mere check
            // that could be dropped. It also ensures that the user released next is the one that
            // was taken out.
            fassert(17067, _authenticatedUsers.replaceAt(it, fresh) == user);
            manager.releaseUser(user);
            LOG(1) << "Updated session cache of user information for " << name.getFullName();
            ++it;
            continue;
        }
        // The iterator is not advanced on this path, so the loop goes on with whichever user now
        // stands at this position.
        fassert(17068, _authenticatedUsers.removeAt(it) == user);
        manager.releaseUser(user);
        if (status.code() == ErrorCode::UserNotFound) {
            log() << "Removed deleted user " << name.getFullName() << " from session cache of user information.";
        } else {
            warning() << "Could not fetch updated user privilege information for " << name.getFullName()
                      << "; its privileges are withheld until they can be fetched.  Reason is "
                      << status.toString();
            // From here on checks do not see the user at all, so outdated privileges are not used
            // while the fetch keeps failing.
            _withheldUsers.push_back(name);
        }
    }
}

// Names that can be fetched return to the session and names of deleted users are dropped. After
// any other error the name stays and is tried again at the next request with work.
void AuthorizationSession::refetchWithheldUsers() {
    for (auto it = _withheldUsers.begin(); it != _withheldUsers.end();) {
        AuthorizationManager& manager = getAuthorizationManager();
        User* fresh = nullptr;
        const Status status = manager.acquireUser(*it, &fresh);
        if (status.isOK()) {
            // add returns the user it displaced, if there was one, and the session then has to
            // release it.
            if (User* replaced = _authenticatedUsers.add(fresh))
                manager.releaseUser(replaced);
            it = _withheldUsers.erase(it);
        } else if (status.code() == ErrorCode::UserNotFound) {
            it = _withheldUsers.erase(it);
        } else {
            ++it;
        }
    }
}

// The user is acquired before anything is changed, so a failed login leaves the session as it was.
Status AuthorizationSession::addAndAuthorizeUser(const UserName& userName) {
    AuthorizationManager& manager = getAuthorizationManager();
    User* user = nullptr;
    const Status status = manager.acquireUser(userName, &user);
    if (!status.isOK())
        return status;
    clearImpersonatedUserNames();
    // If alice@test is withheld while bob@test logs in, her name must go; otherwise the next
    // refetch would add her back over bob.
    _withheldUsers.erase(std::remove_if(_withheldUsers.begin(), _withheldUsers.end(),
                                        [&](const UserName& n) { return n.getDB() == userName.getDB(); }),
                         _withheldUsers.end());
    if (User* replaced = _authenticatedUsers.add(user))
        manager.releaseUser(replaced);
    return Status::OK();
}

User* AuthorizationSession::lookupUser(const UserName& name) const {
    return _authenticatedUsers.lookup(name);
}

void AuthorizationSession::logoutDatabase(StringData dbname) {
    clearImpersonatedUserNames();
    // Without this, a withheld user of the database would return to the session after the logout,
    // as soon as it could be fetched.
    _withheldUsers.erase(std::remove_if(_withheldUsers.begin(), _withheldUsers.end(),
                                        [&](const UserName& n) { return n.getDB() == dbname; }),
                         _withheldUsers.end());
    if (User* removed = _authenticatedUsers.removeByDBName(dbname))
        getAuthorizationManager().releaseUser(removed);
}

UserNameIterator AuthorizationSession::getAuthenticatedUserNames() const {
    return _authenticatedUsers.getNames();
}

// Each name has a zero byte before it, so neighbouring names cannot run together. A session
// without users gives an empty text.
std::string AuthorizationSession::authenticatedUserNamesText() const {
    std::string text;
    for (UserNameIterator names = getAuthenticatedUserNames(); names.more();) {
        text.push_back('\0');
        text += names.next().getFullName();
    }
    return text;
}

void AuthorizationSession::grantInternalAuthorization() {
    if (User* replaced = _authenticatedUsers.add(internalSecurity.user))
        getAuthorizationManager().releaseUser(replaced);
}

bool AuthorizationSession::isAuthenticatedAsUserWithRole(const RoleName& role) {
    return std::any_of(_authenticatedUsers.begin(), _authenticatedUsers.end(),
                       [&](const User* user) { return user->hasRole(role); });
}

// The resource must be exactly the database "admin", and the actions may not go beyond createUser
// and grantRole: {createUser, find} is refused as a whole. The external state is asked last, only
// when both conditions hold.
bool AuthorizationSession::isGrantedByLocalhostException(const Privilege& privilege) const {
    return privilege.getResourcePattern() == ResourcePattern::forDatabaseName("admin") &&
        localhostExceptionActions().isSupersetOf(privilege.getActions()) && _externalState->localhostExceptionInForce();
}

bool AuthorizationSession::isAuthorizedForPrivilegeAskingPolicy(const Privilege& privilege) {
    if (_externalState->shouldIgnoreAuthChecks())
        return true;
    return isAuthorizedForPrivilegeByUsers(privilege) || isGrantedByLocalhostException(privilege);
}

bool AuthorizationSession::isAuthorizedForPrivilegeByUsers(const Privilege& privilege) {
    const ResourcePattern& target = privilege.getResourcePattern();
    const StringData ns = target.ns().ns();
    // A refusal kept from last time; a grant was answered inline already.
    if (_lastCheck.gave(LastCheckByUsers::Answer::refused, target.matchType(), ns, privilege.getActions(),
                        _authenticatedUsers.version()))
        return false;
    // A namespace too long for the fixed buffer is checked as usual but not remembered. The check
    // below can also clear the flag.
    bool answerKept = ns.size() <= LastCheckByUsers::kNamespaceBytesMax;
    const bool granted = checkPrivilegeByUsers(privilege, &answerKept, OplogWrites::onlyOnAnyResource);
    // Dropped even if the new answer is not kept, so that no older answer is left behind.
    _lastCheck.answer = LastCheckByUsers::Answer::none;
    if (answerKept) {
        _lastCheck.answer = granted ? LastCheckByUsers::Answer::granted : LastCheckByUsers::Answer::refused;
        // Ties the answer to the set of users it was worked out from.
        _lastCheck.usersVersion = _authenticatedUsers.version();
        _lastCheck.actions = privilege.getActions();
        _lastCheck.matchType = target.matchType();
        _lastCheck.nsSize = ns.size();
        // An empty namespace may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!ns.empty())
            std::memcpy(_lastCheck.ns, ns.rawData(), ns.size());
    }
    return granted;
}

// Starts with the wanted actions and strikes out what each user grants under each pattern, until
// none is left. Grants add up across users and patterns: for {find, insert} on "test.foo", one
// user may supply find through the database and another insert through every normal resource. May
// replace version-1 users in the session along the way.
bool AuthorizationSession::checkPrivilegeByUsers(const Privilege& privilege, bool* answerKept,
                                                 OplogWrites oplogWrites) {
    AuthorizationManager& manager = getAuthorizationManager();
    const ResourcePattern& target = privilege.getResourcePattern();
    const bool oplogWritesOnlyOnAnyResource = oplogWrites == OplogWrites::onlyOnAnyResource && isOplogTarget(target);
    ResourceSearchList patterns(target);
    ActionSet unmet = privilege.getActions();
    for (UserSet::iterator it = _authenticatedUsers.begin(); it != _authenticatedUsers.end(); ++it) {
        User* user = *it;
        // Such a user's privileges are loaded database by database and can grow during a check, so
        // the answer is not one to remember.
        if (user->getSchemaVersion() == AuthorizationManager::schemaVersionLegacy)
            *answerKept = false;
        if (user->getSchemaVersion() == AuthorizationManager::schemaVersionLegacy &&
            (target.isDatabasePattern() || target.isExactNamespacePattern()) &&
            !user->isDatabaseProbed(target.databaseToMatch())) {
            // Copied because the old user is released before the name is last used.
            const UserName name = user->getName();
            User* updated = nullptr;
            const Status status =
                manager.acquireLegacyUserForDatabase(name, target.databaseToMatch().toString(), &updated);
            if (status.isOK()) {
                // The manager may return the very object the session holds. It has then been
                // acquired twice, and the release below gives back the extra reference; otherwise
                // that release gives back the replaced user's.
                if (updated != user) {
                    LOG(1) << "Updated session cache for V1 user " << name.getFullName();
                    fassert(17226, _authenticatedUsers.replaceAt(it, updated) == user);
                }
                manager.releaseUser(user);
                user = updated;
            } else if (status.code() != ErrorCode::UserNotFound) {
                warning() << "Could not fetch updated user privilege information for V1-style user "
                          << name.getFullName() << "; continuing to use old information.  Reason is "
                          << status.toString();
            }
        }
        // Nothing wanted: the first user grants it.
        if (unmet.empty())
            return true;
        // The list is shared by the loop over users, so it may hold patterns added for an earlier
        // user. The holdsMatchType test skips those this user has nothing under.
        patterns.addMatchTypes(user->matchTypesHeld());
        for (size_t i = 0; i < patterns.size(); ++i) {
            const ResourcePatternKey pattern = patterns[i];
            if (!user->holdsMatchType(pattern.matchType))
                continue;
            ActionSet granted = user->getActionsForResource(pattern);
            // On an oplog, insert granted through the exact namespace or the database is ignored
            // here, while find granted the same way still counts.
            if (oplogWritesOnlyOnAnyResource && pattern.matchType != MatchType::matchAnyResource)
                granted.removeAllActionsFromSet(oplogWriteActions());
            unmet.removeAllActionsFromSet(granted);
            if (unmet.empty())
                return true;
        }
    }
    // Also reached when the session has no users, so even an empty set of actions is refused then.
    return false;
}

// Each privilege must be granted by itself, and the first refusal ends the loop. An empty list is
// granted.
bool AuthorizationSession::isAuthorizedForPrivileges(const std::vector<Privilege>& privileges) {
    for (const Privilege& privilege : privileges) {
        if (!isAuthorizedForPrivilege(privilege))
            return false;
    }
    return true;
}

bool AuthorizationSession::isAuthorizedForActionsOnResource(const ResourcePattern& resource,
                                                            const ActionType& action) {
    return isAuthorizedForPrivilege(Privilege(resource, action));
}

bool AuthorizationSession::isAuthorizedForActionsOnResource(const ResourcePattern& resource,
                                                            const ActionSet& actions) {
    return isAuthorizedForPrivilege(Privilege(resource, actions));
}

bool AuthorizationSession::isAuthorizedForActionsOnNamespace(const NamespaceString& ns, const ActionType& action) {
    return isAuthorizedForActionsOnNamespace(ns, oneAction(action));
}

// The request dispatcher's checks come here: a repeated grant is answered
// before the namespace is copied into a pattern.
bool AuthorizationSession::isAuthorizedForActionsOnNamespace(const NamespaceString& ns, const ActionSet& actions) {
    // Only a kept grant can be used at this point. A kept refusal speaks for the users alone, and
    // the policy or the localhost exception may still allow the action.
    if (_lastCheck.gave(LastCheckByUsers::Answer::granted, MatchType::matchExactNamespace, ns.ns(), actions,
                        _authenticatedUsers.version()))
        return true;
    return isAuthorizedForPrivilegeAskingPolicy(Privilege(ResourcePattern::forExactNamespace(ns), actions));
}

bool AuthorizationSession::isAuthorizedForActionsOnNamespace(StringData ns, StringData action) {
    ActionType parsed(0);
    // A name that is no known action is refused like a missing privilege, not reported as an
    // error.
    if (!ActionType::parseActionFromString(action, &parsed).isOK())
        return false;
    return isAuthorizedForActionsOnNamespace(NamespaceString(ns), parsed);
}

bool AuthorizationSession::isAuthorizedForActionsOnCluster(StringData action) {
    ActionType parsed(0);
    if (!ActionType::parseActionFromString(action, &parsed).isOK())
        return false;
    return isAuthorizedForActionsOnResource(ResourcePattern::forClusterResource(), parsed);
}

namespace {

// The message is put together only on refusal, so a granted check pays for no string.
Status grantedOrRefused(bool granted, const char* refusal, StringData ns) {
    return granted ? Status::OK() : Status(ErrorCode::Unauthorized, refusal + ns.toString());
}

}  // namespace

Status AuthorizationSession::checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) {
    (void)query;
    // Comes before any privilege check, so a command namespace gets this error whatever the
    // session's rights are.
    if (ns.isCommand()) {
        return Status(ErrorCode::InternalError, "Checking query auth on command namespace " + ns.ns().toString());
    }
    return grantedOrRefused(isAuthorizedForActionsOnNamespace(ns, ActionType::find), "not authorized for query on ",
                            ns.ns());
}

// Needs the same find privilege as the query; the cursor id has no part in the decision.
Status AuthorizationSession::checkAuthForGetMore(const NamespaceString& ns, long long cursorId) {
    (void)cursorId;
    return grantedOrRefused(isAuthorizedForActionsOnNamespace(ns, ActionType::find),
                            "not authorized for getmore on ", ns.ns());
}

// OK does not mean the write is allowed, only that this check has nothing to say, so the caller
// must still make its own. BadValue is returned when the users' grants would be enough on an
// ordinary collection and fail only because the target is an oplog. If they would not be enough
// even there, OK leaves the caller to answer with its usual refusal.
Status AuthorizationSession::checkAuthForOplogWrite(const ResourcePattern& target, const ActionSet& actions) {
    if (!isOplogTarget(target) || !writesAnOplog(actions))
        return Status::OK();
    const Privilege privilege(target, actions);
    if (isAuthorizedForPrivilege(privilege))
        return Status::OK();
    // Not used afterwards. The looser answer asked for here must not get into _lastCheck, where it
    // would pass for a grant under the strict rule.
    bool answerKept = false;
    if (!checkPrivilegeByUsers(privilege, &answerKept, OplogWrites::asAnyCollection))
        return Status::OK();
    return Status(ErrorCode::BadValue, "cannot write to '" + target.ns().ns().toString() + "'");
}

Status AuthorizationSession::checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) {
    // Inserting here creates an index, so the right needed is createIndex on the collection named
    // in the document. With ns "test.foo", that is "test.foo" and not the system.indexes
    // collection. A document without the field fails the type test and is refused.
    if (ns.coll() == "system.indexes") {
        const BSONElement indexedNs = document.getField("ns");
        if (indexedNs.type() != String) {
            return Status(ErrorCode::Unauthorized,
                          "Cannot authorize inserting into system.indexes documents without a string-typed \"ns\" "
                          "field.");
        }
        const NamespaceString indexed(indexedNs.str());
        return grantedOrRefused(isAuthorizedForActionsOnNamespace(indexed, ActionType::createIndex),
                                "not authorized to create index on ", indexed.ns());
    }
    return checkAuthForWrite(ns, oneAction(ActionType::insert), "not authorized for insert on ");
}

Status AuthorizationSession::checkAuthForUpdate(const NamespaceString& ns, const BSONObj& query,
                                                const BSONObj& update, bool upsert) {
    (void)query;
    (void)update;
    // An upsert may end as either operation, so both actions are required in advance.
    if (upsert) {
        ActionSet actions = oneAction(ActionType::update);
        actions.addAction(ActionType::insert);
        return checkAuthForWrite(ns, actions, "not authorized for upsert on ");
    }
    return checkAuthForWrite(ns, oneAction(ActionType::update), "not authorized for update on ");
}

Status AuthorizationSession::checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) {
    (void)query;
    return checkAuthForWrite(ns, oneAction(ActionType::remove), "not authorized to remove from ");
}

Status AuthorizationSession::checkAuthForWrite(const NamespaceString& ns, const ActionSet& actions,
                                               const char* refusal) {
    // Runs before the ordinary check so that its more specific error is the one returned.
    const Status oplog = checkAuthForOplogWrite(ResourcePattern::forExactNamespace(ns), actions);
    if (!oplog.isOK())
        return oplog;
    return grantedOrRefused(isAuthorizedForActionsOnNamespace(ns, actions), refusal, ns.ns());
}

bool AuthorizationSession::isAuthorizedToGrantRole(const RoleName& role) {
    return isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(role.getDB()), ActionType::grantRole);
}

bool AuthorizationSession::isAuthorizedToRevokeRole(const RoleName& role) {
    return isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(role.getDB()), ActionType::revokeRole);
}

// A privilege on "test.foo" or on the database "test" needs the action on "test". One that is
// bound to no single database, such as a collection name in every database, needs it on "admin".
Status AuthorizationSession::checkAuthorizedToGrantOrRevoke(const Privilege& privilege, const ActionType& action,
                                                            const char* verb) {
    const ResourcePattern& resource = privilege.getResourcePattern();
    if (!resource.isDatabasePattern() && !resource.isExactNamespacePattern()) {
        if (isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName("admin"), action))
            return Status::OK();
        return Status(ErrorCode::Unauthorized,
                      std::string("To ") + verb + " privileges affecting multiple databases or the cluster, must be "
                          "authorized to " + verb + " roles from the admin database");
    }
    if (isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(resource.databaseToMatch()), action))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, std::string("Not authorized to ") + verb + " privileges on the " +
                      resource.databaseToMatch().toString() + " database");
}

Status AuthorizationSession::checkAuthorizedToGrantPrivilege(const Privilege& privilege) {
    return checkAuthorizedToGrantOrRevoke(privilege, ActionType::grantRole, "grant");
}

Status AuthorizationSession::checkAuthorizedToRevokePrivilege(const Privilege& privilege) {
    return checkAuthorizedToGrantOrRevoke(privilege, ActionType::revokeRole, "revoke");
}

// Looks at the named user's privileges alone. Other users in the session, the policy, the
// localhost exception and the kept answer play no part, and a user who is not logged in here gets
// false.
bool AuthorizationSession::isAuthorizedToChangeAsUser(const UserName& userName, const ActionType& action) {
    const User* user = lookupUser(userName);
    if (!user)
        return false;
    ActionSet actions;
    // A named variable because the search list keeps a reference to it; a temporary would be gone
    // before the list is used.
    const ResourcePattern database = ResourcePattern::forDatabaseName(userName.getDB());
    ResourceSearchList patterns(database);
    // Asks for every type at once. For a database three patterns come of it: the database itself,
    // every normal resource and every resource.
    patterns.addMatchTypes(~std::uint32_t{0});
    for (size_t i = 0; i < patterns.size(); ++i)
        actions.addAllActionsFromSet(user->getActionsForResource(patterns[i]));
    return actions.contains(action);
}

bool AuthorizationSession::isAuthorizedToChangeOwnPasswordAsUser(const UserName& userName) {
    return isAuthorizedToChangeAsUser(userName, ActionType::changeOwnPassword);
}

bool AuthorizationSession::isAuthorizedToChangeOwnCustomDataAsUser(const UserName& userName) {
    return isAuthorizedToChangeAsUser(userName, ActionType::changeOwnCustomData);
}

void AuthorizationSession::setImpersonatedUserNames(const std::vector<UserName>& names) {
    _impersonatedUserNames = names;
    // Kept apart from the names, so that impersonation with an empty list differs from none at
    // all.
    _impersonationFlag = true;
}

void AuthorizationSession::clearImpersonatedUserNames() {
    _impersonatedUserNames.clear();
    _impersonationFlag = false;
}

UserNameIterator AuthorizationSession::getImpersonatedUserNames() const {
    return makeUserNameIterator(_impersonatedUserNames.begin(), _impersonatedUserNames.end());
}

// Releases the lock only if it is still held, so an earlier unlock by the caller does no harm.
AuthzUpdateLockGuard::~AuthzUpdateLockGuard() {
    if (_lockedForUpdate)
        unlock();
}

// Calling this while the lock is held is fatal. After a false result the guard holds nothing and
// may try again.
bool AuthzUpdateLockGuard::tryLock(StringData why) {
    fassert(17126, !_lockedForUpdate);
    _lockedForUpdate = _authzManager->tryAcquireAuthzUpdateLock(why);
    return _lockedForUpdate;
}

// Fatal unless the lock is held, which rules out releasing it twice.
void AuthzUpdateLockGuard::unlock() {
    fassert(17127, _lockedForUpdate);
    _authzManager->releaseAuthzUpdateLock();
    _lockedForUpdate = false;
}

}  // namespace telvo
