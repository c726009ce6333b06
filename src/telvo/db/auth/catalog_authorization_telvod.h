// CatalogAuthorizationTelvod: the server's answers to the catalog's
// authorization questions, registered as the process's CatalogAuthorization
// at start-up: the current client's AuthorizationSession decides on
// requests and actions and reports the users it authenticated as,
// V2UserDocumentParser checks user documents, and the authorization
// collections get their unique indexes.
#pragma once

#include "telvo/db/catalog/catalog_authorization.h"

namespace telvo {

class CatalogAuthorizationTelvod final : public CatalogAuthorization {
public:
    void startRequest() override;
    Status checkAuthForQuery(const NamespaceString& ns, const BSONObj& query) override;
    Status checkAuthForGetMore(const NamespaceString& ns, long long cursorId) override;
    Status checkAuthForInsert(const NamespaceString& ns, const BSONObj& document) override;
    Status checkAuthForUpdate(const NamespaceString& ns,
                              const BSONObj& query,
                              const BSONObj& update,
                              bool upsert) override;
    Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) override;
    bool isAuthorizedForActionsOnCluster(StringData action) override;
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) override;
    std::vector<AuthenticatedUser> authenticatedUsers() override;
    Status checkValidUserDocument(const BSONObj& doc) override;
    void createAuthzCollectionIndexes(StringData ns) override;
};

}  // namespace telvo
