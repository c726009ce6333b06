// CatalogAuthorizationTelvod: the server's answers to the catalog's
// authorization questions, registered as the process's CatalogAuthorization
// at start-up: the current client's AuthorizationSession decides on
// actions, V2UserDocumentParser checks user documents, and the
// authorization collections get their unique indexes.
#pragma once

#include "telvo/db/catalog/catalog_authorization.h"

namespace telvo {

class CatalogAuthorizationTelvod final : public CatalogAuthorization {
public:
    bool isAuthorizedForActionsOnNamespace(StringData ns, StringData action) override;
    Status checkValidUserDocument(const BSONObj& doc) override;
    void createAuthzCollectionIndexes(StringData ns) override;
};

}  // namespace telvo
