#include "telvo/db/auth/authz_manager_external_state_mock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/auth_initializers_test_support.h"

namespace telvo {
namespace authz_manager_external_state_mock_test {

using AuthzManagerExternalStateMockTest = unittest::AuthorizationInitializedTest;

const NamespaceString kColl("db1.c1");
const BSONObj kNoWriteConcern;

std::vector<std::string> contents(const AuthzManagerExternalStateMock& store, const NamespaceString& ns) {
    std::vector<std::string> out;
    for (const BSONObj& doc : store.namespaceContents(ns))
        out.push_back(doc.toString());
    return out;
}

TEST_F(AuthzManagerExternalStateMockTest, InsertAddsAnIdFirst) {
    AuthzManagerExternalStateMock store;
    ASSERT_TRUE(store.insert(kColl, fromjson("{a: 1, b: 2}"), kNoWriteConcern).isOK());
    ASSERT_TRUE(store.insert(kColl, fromjson("{b: 1, _id: 7}"), kNoWriteConcern).isOK());
    ASSERT_TRUE(store.insert(kColl, fromjson("{_id: 7, c: 3}"), kNoWriteConcern).isOK());
    const std::vector<BSONObj> docs = store.namespaceContents(kColl);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].firstElement().type(), ObjectId);
    EXPECT_EQ(std::string(docs[0].firstElement().fieldName()), "_id");
    EXPECT_EQ(docs[0].nFields(), 3);
    EXPECT_EQ(docs[1].toString(), "{ b: 1, _id: 7 }");
    BSONObj found;
    ASSERT_TRUE(store.findOne(kColl, fromjson("{_id: 7}"), &found).isOK());
    EXPECT_EQ(found.toString(), "{ b: 1, _id: 7 }");
    EXPECT_EQ(store.findOne(NamespaceString("never.written"), BSONObj(), &found).toString(),
              "NoMatchingDocument No matching document");
}

TEST_F(AuthzManagerExternalStateMockTest, UnparsableQueriesFail) {
    AuthzManagerExternalStateMock store;
    ASSERT_TRUE(store.insert(kColl, fromjson("{_id: 1}"), kNoWriteConcern).isOK());
    const BSONObj bad = fromjson("{a: {$nosuch: 1}}");
    BSONObj found;
    EXPECT_FALSE(store.findOne(kColl, bad, &found).isOK());
    EXPECT_FALSE(store.query(kColl, bad, BSONObj(), [](const BSONObj&) {}).isOK());
    EXPECT_FALSE(store.updateOne(kColl, bad, fromjson("{$set: {a: 1}}"), false, kNoWriteConcern).isOK());
    int removed = 5;
    const Status status = store.remove(kColl, bad, kNoWriteConcern, &removed);
    EXPECT_FALSE(status.isOK());
    EXPECT_EQ(status.toString(), store.findOne(kColl, bad, &found).toString());
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(store.namespaceContents(kColl).size(), 1u);
}

TEST_F(AuthzManagerExternalStateMockTest, RemoveTakesEveryMatchInOrder) {
    AuthzManagerExternalStateMock store;
    for (const char* doc : {"{_id: 1, x: 1}", "{_id: 2, x: 2}", "{_id: 3, x: 1}", "{_id: 4, x: 2}", "{_id: 5, x: 1}"})
        ASSERT_TRUE(store.insert(kColl, fromjson(doc), kNoWriteConcern).isOK());
    int removed = 0;
    ASSERT_TRUE(store.remove(kColl, fromjson("{x: 1}"), kNoWriteConcern, &removed).isOK());
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(contents(store, kColl), (std::vector<std::string>{"{ _id: 2, x: 2 }", "{ _id: 4, x: 2 }"}));
    ASSERT_TRUE(store.remove(kColl, BSONObj(), kNoWriteConcern, &removed).isOK());
    std::vector<std::string> names;
    ASSERT_TRUE(store.insert(NamespaceString("nodot"), fromjson("{_id: 1}"), kNoWriteConcern).isOK());
    ASSERT_TRUE(store.getAllDatabaseNames(&names).isOK());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "db1"}));
}

TEST_F(AuthzManagerExternalStateMockTest, UpdateOneKeepsPositionAndUpserts) {
    AuthzManagerExternalStateMock store;
    ASSERT_TRUE(store.updateOne(kColl, fromjson("{_id: 5, x: 1}"), fromjson("{$set: {y: 2}}"), true, kNoWriteConcern)
                    .isOK());
    EXPECT_EQ(contents(store, kColl), std::vector<std::string>{"{ _id: 5, x: 1, y: 2 }"});
    ASSERT_TRUE(store.insert(kColl, fromjson("{_id: 6}"), kNoWriteConcern).isOK());
    ASSERT_TRUE(store.updateOne(kColl, fromjson("{_id: 5}"), fromjson("{$set: {y: 3}}"), false, kNoWriteConcern).isOK());
    EXPECT_EQ(contents(store, kColl), (std::vector<std::string>{"{ _id: 5, x: 1, y: 3 }", "{ _id: 6 }"}));
    EXPECT_EQ(store.updateOne(kColl, fromjson("{_id: 9}"), fromjson("{$set: {y: 3}}"), false, kNoWriteConcern)
                  .toString(),
              "NoMatchingDocument No matching document");
    int updated = 0;
    EXPECT_EQ(store.update(kColl, BSONObj(), BSONObj(), false, false, kNoWriteConcern, &updated).toString(),
              "InternalError AuthzManagerExternalStateMock::update not implemented in mock.");
    EXPECT_TRUE(store.createIndex(kColl, fromjson("{x: 1}"), true, kNoWriteConcern).isOK());
    EXPECT_TRUE(store.insert(kColl, fromjson("{_id: 6}"), kNoWriteConcern).isOK());
    EXPECT_TRUE(store.tryAcquireAuthzUpdateLock("test"));
}

TEST_F(AuthzManagerExternalStateMockTest, UserDocumentsBySchemaVersion) {
    AuthzManagerExternalStateMock store;
    BSONObj doc;
    EXPECT_EQ(store.getUserDocument(UserName("u", "test"), &doc).toString(), "UserNotFound Could not find user u@test");
    int version = 0;
    ASSERT_TRUE(store.getStoredAuthorizationVersion(&version).isOK());
    EXPECT_EQ(version, 3);
    store.storeSchemaVersion(1);
    EXPECT_EQ(store.getUserDocument(UserName("u", "test"), &doc).toString(),
              "AuthSchemaIncompatible Unsupported schema version for getUserDescription(): 1");
    store.storeSchemaVersion(2);
    ASSERT_TRUE(store.insert(authz::newUsersNs, fromjson("{user: 'u', db: 'test'}"), kNoWriteConcern).isOK());
    EXPECT_TRUE(store.getUserDocument(UserName("u", "test"), &doc).isOK());
    EXPECT_EQ(store.findUserDocument("admin.system.users", fromjson("{user: 'x'}"), &doc).toString(),
              "UserNotFound No matching user for query { user: \"x\" }");
}

TEST_F(AuthzManagerExternalStateMockTest, RoleNamesAppendAsObjectsInOrder) {
    MutableDocument doc(fromjson("{roles: [{role: 'first', db: 'x'}]}"));
    const std::vector<RoleName> roles = {RoleName("read", "test"), RoleName("dbAdmin", "admin")};
    appendRoleNameObjects(doc.root().leftChild(), makeRoleNameIterator(roles.begin(), roles.end()));
    EXPECT_EQ("{ roles: [ { role: \"first\", db: \"x\" }, { role: \"read\", db: \"test\" }, "
              "{ role: \"dbAdmin\", db: \"admin\" } ] }",
              doc.getObject().toString());
}

TEST_F(AuthzManagerExternalStateMockTest, PrivilegesWithoutADocumentBecomeWarnings) {
    MutableDocument doc(fromjson("{privileges: [], warnings: []}"));
    PrivilegeVector privileges;
    privileges.push_back(Privilege(ResourcePattern::forDatabaseName("test"), ActionType::find));
    privileges.push_back(Privilege(ResourcePattern(), ActionType::find));
    privileges.push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::inprog));
    Element privilegesArray = doc.root().leftChild();
    appendPrivilegesOrWarnings(privilegesArray, privilegesArray.rightSibling(), privileges);
    EXPECT_EQ("{ privileges: [ { resource: { db: \"test\", collection: \"\" }, actions: [ \"find\" ] }, "
              "{ resource: { cluster: true }, actions: [ \"inprog\" ] } ], "
              "warnings: [ \"Skipped privileges on resource <no resources>. Reason: <no resources> is not a "
              "valid user-grantable resource pattern\" ] }",
              doc.getObject().toString());
}

}  // namespace authz_manager_external_state_mock_test
}  // namespace telvo
