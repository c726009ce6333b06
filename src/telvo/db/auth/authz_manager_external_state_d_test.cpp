/*
 * Checks the storage-backed external state against real catalog collections: taking and releasing
 * the update lock, reading the version and user documents, and refusing an old schema version. The
 * storage tests first append documents to the "admin" collections through their fixture, then read
 * them back through the store and compare the exact status text.
 */
#include "telvo/db/auth/authz_manager_external_state_d.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace authz_manager_external_state_d_test {

TEST(AuthzManagerExternalStateTelvodTest, TheUpdateLockIsTakenAndGivenBack) {
    AuthzManagerExternalStateTelvod store;
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("first"));
    store.releaseAuthzUpdateLock();
    // Succeeds only if the release above really gave the lock back.
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("second"));
    store.releaseAuthzUpdateLock();
}

using ServerStorageTest = unittest::DatabaseTest;

TEST_F(ServerStorageTest, ReadsUserDocumentsFromTheCatalog) {
    AuthzManagerExternalStateTelvod store;
    // The version document goes in as well, because getUserDocument depends on the stored schema
    // version, as the last test shows.
    appendDocuments("admin.system.version", {fromjson("{_id: 'authSchema', currentVersion: 3}")});
    appendDocuments("admin.system.users",
                    {fromjson("{_id: 'test.u', user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: []}")});
    int version = 0;
    ASSERT_TRUE(store.getStoredAuthorizationVersion(&version).isOK());
    EXPECT_EQ(version, 3);
    BSONObj doc;
    ASSERT_TRUE(store.getUserDocument(UserName("u", "test"), &doc).isOK());
    EXPECT_EQ(doc.getField("user").str(), "u");
    // Same database but another name: the generic miss is reported as UserNotFound here, while
    // findOne below keeps NoMatchingDocument and names the collection and the query.
    EXPECT_EQ(store.getUserDocument(UserName("v", "test"), &doc).toString(), "UserNotFound Could not find user v@test");
    EXPECT_EQ(store.findOne(NamespaceString("admin.system.users"), fromjson("{user: 'v'}"), &doc).toString(),
              "NoMatchingDocument No document in admin.system.users matches { user: \"v\" }");
    std::vector<std::string> names;
    ASSERT_TRUE(store.getAllDatabaseNames(&names).isOK());
    // Both collections filled above live in "admin", so it is the one name expected; the user's
    // own database "test" has no collection and does not appear.
    EXPECT_EQ(names, std::vector<std::string>{"admin"});
}

TEST_F(ServerStorageTest, UnsupportedVersionsAreRefused) {
    AuthzManagerExternalStateTelvod store;
    appendDocuments("admin.system.version", {fromjson("{_id: 'authSchema', currentVersion: 1}")});
    BSONObj doc;
    // No user is stored either, yet the version is what gets reported, so the refusal takes
    // precedence over UserNotFound.
    EXPECT_EQ(store.getUserDocument(UserName("u", "test"), &doc).toString(),
              "AuthSchemaIncompatible Unsupported schema version for getUserDescription(): 1");
}

}  // namespace authz_manager_external_state_d_test
}  // namespace telvo
