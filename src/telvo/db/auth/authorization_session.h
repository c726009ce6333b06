// AuthorizationSession: the per-connection authorization state, created with
// the connection's client record and deleted with it. It owns its external
// state, through which it reaches the process's AuthorizationManager.
//
// A session is used by its connection's thread only.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class NamespaceString;

class AuthorizationSession {
public:
    explicit AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState);
    AuthorizationSession(const AuthorizationSession&) = delete;
    AuthorizationSession& operator=(const AuthorizationSession&) = delete;
    ~AuthorizationSession();

    AuthorizationManager& getAuthorizationManager() const;

    // The per-request hook of the request dispatcher.
    void startRequest();

    // Whether the connection may perform the action (by its name, such as
    // "killCursors") on the namespace. The session holds no users or roles:
    // an operation is granted only when the external state waives its
    // checks, and everything else is refused.
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) const;

    // Whether the connection may perform the action (by its name, such as
    // "inprog") on the cluster resource; granted on the same terms.
    bool isAuthorizedForActionsOnCluster(StringData action) const;

    // The request dispatcher's checks of a request on the namespace: OK, or
    // the refusal (Unauthorized, naming the operation and the namespace).
    // Only the namespace decides, and for inserts into a "system.indexes"
    // collection the document's "ns" field. A query on a command namespace
    // (collection "$cmd") fails with InternalError, and an index document
    // without a string "ns" is refused, even where checks are waived.
    Status checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) const;
    Status checkAuthForGetMore(const NamespaceString& ns, long long cursorId) const;
    Status checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) const;
    Status checkAuthForUpdate(const NamespaceString& ns,
                              const BSONObj& query,
                              const BSONObj& update,
                              bool upsert) const;
    Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) const;

private:
    const std::unique_ptr<AuthzSessionExternalState> _externalState;
};

}  // namespace telvo
