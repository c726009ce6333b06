#include "telvo/db/auth/catalog_authorization_telvod.h"

#include <memory>

#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/auth_index_telvod.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/dbexit.h"

namespace telvo {

namespace {

AuthorizationSession& session() {
    return *cc().getAuthorizationSession();
}

}  // namespace

void CatalogAuthorizationTelvod::startRequest() {
    session().startRequest();
}

// Each request decision goes to its audit hook before the dispatcher acts
// on it.
Status CatalogAuthorizationTelvod::checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) {
    const Status decision = session().checkAuthForQuery(ns, query);
    auditQueryAuthorization(&cc(), ns, query, decision.code());
    return decision;
}

Status CatalogAuthorizationTelvod::checkAuthForGetMore(const NamespaceString& ns, long long cursorId) {
    const Status decision = session().checkAuthForGetMore(ns, cursorId);
    auditGetMoreAuthorization(&cc(), ns, cursorId, decision.code());
    return decision;
}

Status CatalogAuthorizationTelvod::checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) {
    const Status decision = session().checkAuthForInsert(ns, document);
    auditInsertAuthorization(&cc(), ns, document, decision.code());
    return decision;
}

Status CatalogAuthorizationTelvod::checkAuthForUpdate(const NamespaceString& ns,
                                                      const BSONObj& query,
                                                      const BSONObj& update,
                                                      bool upsert,
                                                      bool multi) {
    const Status decision = session().checkAuthForUpdate(ns, query, update, upsert);
    auditUpdateAuthorization(&cc(), ns, query, update, upsert, multi, decision.code());
    return decision;
}

Status CatalogAuthorizationTelvod::checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) {
    const Status decision = session().checkAuthForDelete(ns, query);
    auditDeleteAuthorization(&cc(), ns, query, decision.code());
    return decision;
}

bool CatalogAuthorizationTelvod::isAuthorizedForActionsOnCluster(StringData action) {
    return session().isAuthorizedForActionsOnCluster(action);
}

bool CatalogAuthorizationTelvod::isAuthorizedForActionsOnNamespace(StringData ns, StringData action) {
    return session().isAuthorizedForActionsOnNamespace(ns, action);
}

std::vector<AuthenticatedUser> CatalogAuthorizationTelvod::authenticatedUsers() {
    std::vector<AuthenticatedUser> users;
    for (UserNameIterator names = session().getAuthenticatedUserNames(); names.more();) {
        const UserName& name = names.next();
        users.push_back({name.getUser().toString(), name.getDB().toString()});
    }
    return users;
}

Status CatalogAuthorizationTelvod::checkValidUserDocument(const BSONObj& doc) {
    return V2UserDocumentParser::checkValidUserDocument(doc);
}

void CatalogAuthorizationTelvod::createAuthzCollectionIndexes(StringData ns) {
    ::telvo::createAuthzCollectionIndexes(ns);
}

void CatalogAuditTelvod::createDatabase(StringData dbname) {
    auditCreateDatabase(currentClient(), dbname);
}

void CatalogAuditTelvod::dropDatabase(StringData dbname) {
    auditDropDatabase(currentClient(), dbname);
}

void CatalogAuditTelvod::createCollection(StringData ns) {
    auditCreateCollection(currentClient(), ns);
}

void CatalogAuditTelvod::dropCollection(StringData ns) {
    auditDropCollection(currentClient(), ns);
}

void CatalogAuditTelvod::renameCollection(StringData source, StringData target) {
    auditRenameCollection(currentClient(), source, target);
}

void CatalogAuditTelvod::createIndex(const BSONObj& indexSpec, StringData indexName, StringData ns) {
    auditCreateIndex(currentClient(), &indexSpec, indexName, ns);
}

void CatalogAuditTelvod::dropIndex(StringData indexName, StringData ns) {
    auditDropIndex(currentClient(), indexName, ns);
}

void CatalogAuditTelvod::killCursorsAuthorization(StringData ns, long long cursorId, ErrorCode::Error result) {
    auditKillCursorsAuthorization(currentClient(), NamespaceString(ns), cursorId, result);
}

void CatalogAuditTelvod::inProgAuthorization(const BSONObj& request, ErrorCode::Error result) {
    auditInProgAuthorization(currentClient(), request, result);
}

void CatalogAuditTelvod::killOpAuthorization(const BSONObj& request, ErrorCode::Error result) {
    auditKillOpAuthorization(currentClient(), request, result);
}

void CatalogAuditTelvod::fsyncUnlockAuthorization(ErrorCode::Error result) {
    auditFsyncUnlockAuthorization(currentClient(), result);
}

namespace {

const bool registeredCatalogAuthorization = [] {
    setCatalogAuthorization(std::make_unique<CatalogAuthorizationTelvod>());
    setCatalogAudit(std::make_unique<CatalogAuditTelvod>());
    shutdownAuditHook.set([](Client* client) { auditShutdown(client); });
    return true;
}();

}  // namespace
}  // namespace telvo
