#include "telvo/db/auth/authorization_session.h"

#include <initializer_list>
#include <utility>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/auth/authentication_session.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/error_codes.h"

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
    void deleteSession(AuthenticationSession* session) override {
        delete session;
    }
};

ClientSessionsOfThisServer clientSessions;

const bool clientSessionsRegistered = [] {
    setClientSessionHooks(&clientSessions);
    return true;
}();

}  // namespace

AuthorizationSession::AuthorizationSession(std::unique_ptr<AuthzSessionExternalState> externalState)
    : _externalState(std::move(externalState)) {}

AuthorizationSession::~AuthorizationSession() = default;

AuthorizationManager& AuthorizationSession::getAuthorizationManager() const {
    return _externalState->getAuthorizationManager();
}

void AuthorizationSession::startRequest() {
    _externalState->startRequest();
}

bool AuthorizationSession::isAuthorizedForActionsOnNamespace(StringData ns, StringData action) const {
    (void)ns;
    (void)action;
    return _externalState->shouldIgnoreAuthChecks();
}

bool AuthorizationSession::isAuthorizedForActionsOnCluster(StringData action) const {
    (void)action;
    return _externalState->shouldIgnoreAuthChecks();
}

namespace {

// OK when the session grants every action on the namespace, else the
// refusal: the text followed by the full namespace.
Status grantedOrRefused(const AuthorizationSession& session,
                        StringData ns,
                        std::initializer_list<StringData> actions,
                        const char* refusal) {
    for (StringData action : actions) {
        if (!session.isAuthorizedForActionsOnNamespace(ns, action))
            return Status(ErrorCode::Unauthorized, refusal + ns.toString());
    }
    return Status::OK();
}

}  // namespace

Status AuthorizationSession::checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) const {
    (void)query;
    if (ns.isCommand()) {
        return Status(ErrorCode::InternalError,
                      "Checking query auth on command namespace " + ns.ns().toString());
    }
    return grantedOrRefused(*this, ns.ns(), {"find"}, "not authorized for query on ");
}

Status AuthorizationSession::checkAuthForGetMore(const NamespaceString& ns, long long cursorId) const {
    (void)cursorId;
    return grantedOrRefused(*this, ns.ns(), {"find"}, "not authorized for getmore on ");
}

Status AuthorizationSession::checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) const {
    if (ns.coll() == "system.indexes") {
        const BSONElement indexedNs = document.getField("ns");
        if (indexedNs.type() != String) {
            return Status(ErrorCode::Unauthorized,
                          "Cannot authorize inserting into system.indexes documents without a "
                          "string-typed \"ns\" field.");
        }
        return grantedOrRefused(
            *this, indexedNs.valuestr(), {"createIndex"}, "not authorized to create index on ");
    }
    return grantedOrRefused(*this, ns.ns(), {"insert"}, "not authorized for insert on ");
}

Status AuthorizationSession::checkAuthForUpdate(const NamespaceString& ns,
                                                const BSONObj& query,
                                                const BSONObj& update,
                                                bool upsert) const {
    (void)query;
    (void)update;
    if (upsert)
        return grantedOrRefused(*this, ns.ns(), {"update", "insert"}, "not authorized for upsert on ");
    return grantedOrRefused(*this, ns.ns(), {"update"}, "not authorized for update on ");
}

Status AuthorizationSession::checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) const {
    (void)query;
    return grantedOrRefused(*this, ns.ns(), {"remove"}, "not authorized to remove from ");
}

}  // namespace telvo
