#include "telvo/db/auth/catalog_authorization_telvod.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/db/operation/client.h"

namespace telvo {
namespace {

TEST(CatalogAuthorizationTelvodTest, IsTheCatalogsAuthorization) {
    EXPECT_NE(dynamic_cast<CatalogAuthorizationTelvod*>(&catalogAuthorization()), nullptr);
}

TEST(CatalogAuthorizationTelvodTest, OnlyInternalRightsAuthorizeAnAction) {
    if (!currentClient())
        Client::initThread("catalogauthorization");
    CatalogAuthorizationTelvod authorization;
    EXPECT_FALSE(authorization.isAuthorizedForActionsOnNamespace("test.c", "killCursors"));
    cc().setGod(true);
    EXPECT_TRUE(authorization.isAuthorizedForActionsOnNamespace("test.c", "killCursors"));
    cc().setGod(false);
}

TEST(CatalogAuthorizationTelvodTest, UserDocumentsAreCheckedByTheUserDocumentRules) {
    CatalogAuthorizationTelvod authorization;
    BSONObjBuilder b;
    b.append("user", "x");
    const BSONObj doc = b.obj();
    EXPECT_EQ(authorization.checkValidUserDocument(doc).toString(),
              V2UserDocumentParser::checkValidUserDocument(doc).toString());
}

}  // namespace
}  // namespace telvo
