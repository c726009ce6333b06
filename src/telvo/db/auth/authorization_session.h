// AuthorizationSession: the per-connection authorization state, created with
// the connection's client record and deleted with it: the users the
// connection authenticated as (at most one per database, each holding one
// reference acquired from the AuthorizationManager) and the checks that
// decide whether it may perform an operation. It owns its external state,
// the connection's policy, through which it reaches the manager.
//
// Every privilege check is granted when the policy waives checks
// (authorization off, or internal rights); otherwise the authenticated
// users together must hold every action of the privilege on a resource
// pattern that covers it. Every normal resource covers neither oplog, and
// an oplog's write actions are held only on every resource (see
// checkAuthForOplogWrite). While the localhost exception is in force the
// connection may besides create the first user in "admin".
//
// A user invalidated by the manager is fetched again at the start of the
// next request. When that fetch fails the user is withheld (it grants
// nothing) and fetched again at each later request until it succeeds or
// the user is found gone: stale privileges are never used.
//
// A session is used by its connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/auth/user_set.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class AuthorizationManager;
class NamespaceString;

class AuthorizationSession {
public:
    explicit AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState);
    AuthorizationSession(const AuthorizationSession&) = delete;
    AuthorizationSession& operator=(const AuthorizationSession&) = delete;
    // Releases every user it holds.
    ~AuthorizationSession();

    AuthorizationManager& getAuthorizationManager() const;

    // The per-request hook of the request dispatcher: the policy's, then
    // the refresh of invalidated and withheld users. Inline for the common
    // request, whose policy hook is idle, whose users are all valid and
    // none withheld: it makes no call.
    void startRequest() {
        if (_policyStartRequestIdle && _withheldUsers.empty() && allUsersValid())
            return;
        startRequestWithWork();
    }

    // Acquires the user and adds it, replacing the user of its database.
    Status addAndAuthorizeUser(const UserName& userName);
    User* lookupUser(const UserName& name) const;
    void logoutDatabase(StringData dbname);
    UserNameIterator getAuthenticatedUserNames() const;
    // For each user: a NUL byte and its full name; empty without users.
    std::string authenticatedUserNamesText() const;
    void grantInternalAuthorization();
    bool isAuthenticatedAsUserWithRole(const RoleName& role);
    // The users whose refresh failed and who grant nothing until it works.
    const std::vector<UserName>& getWithheldUserNames() const {
        return _withheldUsers;
    }

    // Inline for a check the users granted last time: the answer is true
    // whatever the policy says, so it is given without asking it.
    bool isAuthorizedForPrivilege(const Privilege& privilege) {
        const ResourcePattern& target = privilege.getResourcePattern();
        if (_lastCheck.gave(LastCheckByUsers::Answer::granted, target.matchType(), target.ns().ns(),
                            privilege.getActions(), _authenticatedUsers.version()))
            return true;
        return isAuthorizedForPrivilegeAskingPolicy(privilege);
    }
    bool isAuthorizedForPrivileges(const std::vector<Privilege>& privileges);
    bool isAuthorizedForActionsOnResource(const ResourcePattern& resource, const ActionType& action);
    bool isAuthorizedForActionsOnResource(const ResourcePattern& resource, const ActionSet& actions);
    bool isAuthorizedForActionsOnNamespace(const NamespaceString& ns, const ActionType& action);
    bool isAuthorizedForActionsOnNamespace(const NamespaceString& ns, const ActionSet& actions);
    // By the action's name, such as "killCursors"; an unknown name is
    // refused.
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action);
    bool isAuthorizedForActionsOnCluster(StringData action);

    // The request dispatcher's checks of a request on the namespace: OK, or
    // the refusal (Unauthorized, naming the operation and the namespace).
    // Only the namespace decides, and for inserts into a "system.indexes"
    // collection the document's "ns" field. A query on a command namespace
    // (collection "$cmd") fails with InternalError, and an index document
    // without a string "ns" is refused, even where checks are waived.
    Status checkAuthForQuery(const NamespaceString& ns, const BSONObj& query);
    Status checkAuthForGetMore(const NamespaceString& ns, long long cursorId);
    Status checkAuthForInsert(const NamespaceString& ns, const BSONObj& document);
    Status checkAuthForUpdate(const NamespaceString& ns, const BSONObj& query, const BSONObj& update, bool upsert);
    Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query);

    // An oplog ("local.oplog.rs", "local.oplog.$main") is written only by
    // the server itself: its write actions (insert, update, remove,
    // createCollection, convertToCapped, emptycapped) are granted only on
    // every resource, whatever a grant on the database "local" or on the
    // namespace says; reading it needs such a grant, since every normal
    // resource does not cover it. This check gives the clearer refusal for
    // a client whose grants would allow the write on any other collection:
    // BadValue "cannot write to '<ns>'". OK for any other target, actions
    // or client (the ordinary check then decides), and wherever checks are
    // waived. The write paths ask it before their privilege check.
    Status checkAuthForOplogWrite(const ResourcePattern& target, const ActionSet& actions);

    bool isAuthorizedToGrantRole(const RoleName& role);
    bool isAuthorizedToRevokeRole(const RoleName& role);
    Status checkAuthorizedToGrantPrivilege(const Privilege& privilege);
    Status checkAuthorizedToRevokePrivilege(const Privilege& privilege);
    // Only an authenticated user of that name holding the action passes,
    // whatever the policy.
    bool isAuthorizedToChangeOwnPasswordAsUser(const UserName& userName);
    bool isAuthorizedToChangeOwnCustomDataAsUser(const UserName& userName);

    bool isImpersonating() const {
        return _impersonationFlag;
    }
    void setImpersonatedUserNames(const std::vector<UserName>& names);
    void clearImpersonatedUserNames();
    UserNameIterator getImpersonatedUserNames() const;

private:
    // The answer of the last check the users decided, for the same target
    // and actions asked again while the set of users keeps its version: a
    // user's privileges are frozen once it is handed out, so the answer
    // cannot have changed. Not kept when a user of the legacy schema took
    // part, whose privileges are fetched per database during a check, nor
    // for a target text longer than a namespace may be.
    struct LastCheckByUsers {
        static constexpr std::size_t kNamespaceBytesMax = 128;
        enum class Answer : std::uint8_t { none, granted, refused };

        // Whether this very check was given this answer while the set of
        // users had this version. The cheap fields are compared without a
        // branch between them.
        bool gave(Answer kept, MatchType targetType, StringData targetNs, const ActionSet& wanted,
                  std::uint64_t usersVersionNow) const {
            const bool sameActions = actions.equals(wanted);
            const bool sameKey = (answer == kept) & (usersVersion == usersVersionNow) &
                (nsSize == targetNs.size()) & (matchType == targetType) & sameActions;
            return sameKey && sameNamespaceBytes(ns, targetNs.rawData(), nsSize);
        }

        Answer answer = Answer::none;
        std::uint64_t usersVersion = 0;
        ActionSet actions;
        MatchType matchType = MatchType::matchExactNamespace;
        std::size_t nsSize = 0;
        char ns[kNamespaceBytesMax];
    };

    bool allUsersValid() {
        for (const User* user : _authenticatedUsers) {
            if (!user->isValid())
                return false;
        }
        return true;
    }
    void startRequestWithWork();
    bool isAuthorizedForPrivilegeAskingPolicy(const Privilege& privilege);
    bool isAuthorizedForPrivilegeByUsers(const Privilege& privilege);
    // Whether an oplog's write actions are granted only on every resource,
    // as every check but checkAuthForOplogWrite's own wants, or as on any
    // other collection.
    enum class OplogWrites { onlyOnAnyResource, asAnyCollection };
    // The check itself; *answerKept is cleared when the answer depends on
    // more than the users, the target and the actions.
    bool checkPrivilegeByUsers(const Privilege& privilege, bool* answerKept, OplogWrites oplogWrites);
    // The oplog check, then the ordinary one with its refusal text.
    Status checkAuthForWrite(const NamespaceString& ns, const ActionSet& actions, const char* refusal);
    bool isGrantedByLocalhostException(const Privilege& privilege) const;
    bool isAuthorizedToChangeAsUser(const UserName& userName, const ActionType& action);
    Status checkAuthorizedToGrantOrRevoke(const Privilege& privilege, const ActionType& action, const char* verb);
    void refreshInvalidUsers();
    void refetchWithheldUsers();

    const std::unique_ptr<AuthzSessionExternalState> _externalState;
    UserSet _authenticatedUsers;
    std::vector<UserName> _withheldUsers;
    std::vector<UserName> _impersonatedUserNames;
    bool _impersonationFlag = false;
    // The policy's per-request hook has marked itself idle for good.
    bool _policyStartRequestIdle = false;
    LastCheckByUsers _lastCheck;
};

// Holds the process-wide lock of writers of authorization data for one
// command; released at the end of its scope.
class AuthzUpdateLockGuard {
public:
    explicit AuthzUpdateLockGuard(AuthorizationManager* authzManager) : _authzManager(authzManager) {}
    AuthzUpdateLockGuard(const AuthzUpdateLockGuard&) = delete;
    AuthzUpdateLockGuard& operator=(const AuthzUpdateLockGuard&) = delete;
    ~AuthzUpdateLockGuard();

    // Fatal assertion 17126 when held already; whether it was taken.
    bool tryLock(StringData why);
    // Fatal assertion 17127 when not held.
    void unlock();

private:
    AuthorizationManager* const _authzManager;
    bool _lockedForUpdate = false;
};

}  // namespace telvo
