// CatalogAuthorizationTelvod: the server's answers to the catalog's
// authorization questions, registered as the process's CatalogAuthorization
// at start-up: the current client's AuthorizationSession decides on
// requests and actions and reports the users it authenticated as,
// V2UserDocumentParser checks user documents, and the authorization
// collections get their unique indexes.
//
// CatalogAuditTelvod hands the catalog's security events to the audit
// hooks, with the current client.
#pragma once

#include "telvo/db/catalog/catalog_audit.h"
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
                              bool upsert,
                              bool multi) override;
    Status checkAuthForDelete(const NamespaceString& ns, const BSONObj& query) override;
    bool isAuthorizedForActionsOnCluster(StringData action) override;
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) override;
    std::vector<AuthenticatedUser> authenticatedUsers() override;
    Status checkValidUserDocument(const BSONObj& doc) override;
    void createAuthzCollectionIndexes(StringData ns) override;
};

class CatalogAuditTelvod final : public CatalogAudit {
public:
    void createDatabase(StringData dbname) override;
    void dropDatabase(StringData dbname) override;
    void createCollection(StringData ns) override;
    void dropCollection(StringData ns) override;
    void renameCollection(StringData source, StringData target) override;
    void createIndex(const BSONObj& indexSpec, StringData indexName, StringData ns) override;
    void dropIndex(StringData indexName, StringData ns) override;
    void killCursorsAuthorization(StringData ns, long long cursorId, ErrorCode::Error result) override;
    void inProgAuthorization(const BSONObj& request, ErrorCode::Error result) override;
    void killOpAuthorization(const BSONObj& request, ErrorCode::Error result) override;
    void fsyncUnlockAuthorization(ErrorCode::Error result) override;
};

}  // namespace telvo
