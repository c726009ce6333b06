#include "telvo/db/auth/catalog_authorization_telvod.h"

#include <memory>

#include "telvo/db/auth/auth_index_d.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/operation/client.h"

namespace telvo {

namespace {

AuthorizationSession& session() {
    return *cc().getAuthorizationSession();
}

}  // namespace

void CatalogAuthorizationTelvod::startRequest() {
    session().startRequest();
}

Status CatalogAuthorizationTelvod::checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) {
    return session().checkAuthForQuery(ns, query);
}

Status CatalogAuthorizationTelvod::checkAuthForGetMore(const NamespaceString& ns, long long cursorId) {
    return session().checkAuthForGetMore(ns, cursorId);
}

Status CatalogAuthorizationTelvod::checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) {
    return session().checkAuthForInsert(ns, document);
}

Status CatalogAuthorizationTelvod::checkAuthForUpdate(const NamespaceString& ns,
                                                      const BSONObj& query,
                                                      const BSONObj& update,
                                                      bool upsert) {
    return session().checkAuthForUpdate(ns, query, update, upsert);
}

Status CatalogAuthorizationTelvod::checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) {
    return session().checkAuthForDelete(ns, query);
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

namespace {

const bool registeredCatalogAuthorization = [] {
    setCatalogAuthorization(std::make_unique<CatalogAuthorizationTelvod>());
    return true;
}();

}  // namespace
}  // namespace telvo
