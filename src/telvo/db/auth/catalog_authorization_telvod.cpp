#include "telvo/db/auth/catalog_authorization_telvod.h"

#include <memory>

#include "telvo/db/auth/auth_index_d.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/operation/client.h"

namespace telvo {

bool CatalogAuthorizationTelvod::isAuthorizedForActionsOnNamespace(StringData ns, StringData action) {
    return cc().getAuthorizationSession()->isAuthorizedForActionsOnNamespace(ns, action);
}

Status CatalogAuthorizationTelvod::checkValidUserDocument(const BSONObj& doc) {
    return V2UserDocumentParser::checkValidUserDocument(doc);
}

void CatalogAuthorizationTelvod::createAuthzCollectionIndexes(StringData ns) {
    ::telvo::createAuthzCollectionIndexes(ns);
}

namespace {

const bool registered = [] {
    setCatalogAuthorization(std::make_unique<CatalogAuthorizationTelvod>());
    return true;
}();

}  // namespace
}  // namespace telvo
