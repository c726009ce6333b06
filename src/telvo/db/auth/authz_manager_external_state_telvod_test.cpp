#include "telvo/db/auth/authz_manager_external_state_telvod.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace authz_manager_external_state_telvod_test {

TEST(AuthzManagerExternalStateTelvodTest, TheUpdateLockIsTakenAndGivenBack) {
    AuthzManagerExternalStateTelvod store;
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("first"));
    store.releaseAuthzUpdateLock();
    ASSERT_TRUE(store.tryAcquireAuthzUpdateLock("second"));
    store.releaseAuthzUpdateLock();
}

using ServerStorageTest = unittest::DatabaseTest;

TEST_F(ServerStorageTest, ReadsUserDocumentsFromTheCatalog) {
    AuthzManagerExternalStateTelvod store;
    appendDocuments("admin.system.version", {fromjson("{_id: 'authSchema', currentVersion: 3}")});
    appendDocuments("admin.system.users",
                    {fromjson("{_id: 'test.u', user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: []}")});
    int version = 0;
    ASSERT_TRUE(store.getStoredAuthorizationVersion(&version).isOK());
    EXPECT_EQ(version, 3);
    BSONObj doc;
    ASSERT_TRUE(store.getUserDocument(UserName("u", "test"), &doc).isOK());
    EXPECT_EQ(doc.getField("user").str(), "u");
    EXPECT_EQ(store.getUserDocument(UserName("v", "test"), &doc).toString(), "UserNotFound Could not find user v@test");
    EXPECT_EQ(store.findOne(NamespaceString("admin.system.users"), fromjson("{user: 'v'}"), &doc).toString(),
              "NoMatchingDocument No document in admin.system.users matches { user: \"v\" }");
    std::vector<std::string> names;
    ASSERT_TRUE(store.getAllDatabaseNames(&names).isOK());
    EXPECT_EQ(names, std::vector<std::string>{"admin"});
}

TEST_F(ServerStorageTest, UnsupportedVersionsAreRefused) {
    AuthzManagerExternalStateTelvod store;
    appendDocuments("admin.system.version", {fromjson("{_id: 'authSchema', currentVersion: 1}")});
    BSONObj doc;
    EXPECT_EQ(store.getUserDocument(UserName("u", "test"), &doc).toString(),
              "AuthSchemaIncompatible Unsupported schema version for getUserDescription(): 1");
}

TEST_F(ServerStorageTest, UserDocumentsAreReadThroughTheUsersIndex) {
    AuthzManagerExternalStateTelvod store;
    appendDocuments("admin.system.version", {fromjson("{_id: 'authSchema', currentVersion: 3}")});
    {
        Lock::GlobalWrite lock;
        Client::Context context("admin.system.users");
        Collection* users = context.db()->createCollection("admin.system.users");
        // The users' collection is made with its unique index on user and db.
        const IndexDescriptor* index = users->getIndexCatalog()->findIndexByKeyPattern(fromjson("{user: 1, db: 1}"));
        ASSERT_TRUE(index && index->unique());
        ASSERT_TRUE(users->insertDocument(fromjson("{_id: 'test.u', user: 'u', db: 'test', roles: []}"), false).isOK());
    }
    BSONObj doc;
    ASSERT_TRUE(store.getUserDocument(UserName("u", "test"), &doc).isOK());
    EXPECT_EQ(doc.toString(), "{ _id: \"test.u\", user: \"u\", db: \"test\", roles: [] }");
    EXPECT_EQ(store.getUserDocument(UserName("u", "other"), &doc).toString(), "UserNotFound Could not find user u@other");
    EXPECT_EQ(store.findOne(NamespaceString("admin.system.users"), fromjson("{user: 'v', db: 'test'}"), &doc).toString(),
              "NoMatchingDocument No document in admin.system.users matches { user: \"v\", db: \"test\" }");
}

// The unique index's answer is the planned query's, over generated users
// (names, arrays of names, numbers, missing fields), indexes of either
// uniqueness, sparseness, order and direction, and queries the index road
// takes or turns down.
TEST_F(ServerStorageTest, UniqueIndexLookupsAnswerAsThePlannedQuery) {
    using Lookup = AuthzManagerExternalStateTelvod::UniqueLookup;
    std::mt19937 random(20261221);
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> names = {"a", "b", "c"};
    const std::vector<std::string> dbs = {"x", "y"};
    const std::vector<const char*> indexes = {
        "{key: {user: 1, db: 1}, unique: true}", "{key: {user: 1, db: 1}}",
        "{key: {user: 1, db: 1}, unique: true, sparse: true}", "{key: {db: 1, user: 1}, unique: true}",
        "{key: {user: 1}, unique: true}", "{key: {user: -1, db: 1}, unique: true}"};
    int answers[3] = {};
    for (int round = 0; round < 8; ++round) {
        const std::string ns = "gen.users" + std::to_string(round);
        {
            Lock::GlobalWrite lock;
            Client::Context context(ns);
            Collection* collection = context.db()->createCollection(ns);
            BSONObjBuilder index;
            index.append("ns", ns);
            index.append("name", "i");
            index.appendElements(fromjson(indexes[round < 2 ? 0 : pick(static_cast<int>(indexes.size()))]));
            ASSERT_TRUE(collection->getIndexCatalog()->createIndex(index.obj(), false, false).isOK());
            std::vector<DiskLoc> locs;
            for (int i = 0; i < 10; ++i) {
                BSONObjBuilder doc;
                if (pick(4) == 0)
                    doc.append("_id", i);
                else
                    doc.append("_id", "d" + std::to_string(i));
                const int userForm = pick(6);
                if (userForm == 0)
                    doc.append("user", 7);
                else if (userForm == 1)
                    doc.appendArrayOfStrings("user", {names[pick(3)], names[pick(3)]});
                else if (userForm < 5)
                    doc.append("user", names[pick(3)]);
                if (pick(5) != 0)
                    doc.append("db", dbs[pick(2)]);
                try {
                    const StatusWith<DiskLoc> inserted = collection->insertDocument(doc.obj(), false);
                    if (inserted.isOK())
                        locs.push_back(inserted.getValue());
                } catch (const DBException&) {
                    // A duplicate under a unique index.
                }
            }
            if (!locs.empty())
                collection->deleteDocument(locs[pick(static_cast<int>(locs.size()))]);
        }
        for (int q = 0; q < 24; ++q) {
            BSONObjBuilder query;
            const std::string user = names[pick(3)];
            const std::string db = dbs[pick(2)];
            switch (pick(6)) {
                case 0:
                    query.append("user", user);
                    break;
                case 1:
                    query.append("db", db);
                    query.append("user", user);
                    break;
                case 2:
                    query.append("_id", "d" + std::to_string(pick(11)));
                    break;
                case 3:
                    query.append("user", user);
                    query.append("db", 1);
                    break;
                default:
                    query.append("user", user);
                    query.append("db", db);
            }
            const BSONObj request = query.obj();
            Client::ReadContext context(ns);
            BSONObj fast;
            const Lookup lookup = AuthzManagerExternalStateTelvod::findOneThroughUniqueIndex(ns, request, &fast);
            BSONObj planned;
            const bool found = Helpers::findOne(ns, request, planned);
            ++answers[static_cast<int>(lookup)];
            if (lookup == Lookup::kFound) {
                EXPECT_TRUE(found && fast.binaryEqual(planned)) << request << " in " << ns << ": " << fast;
            }
            if (lookup == Lookup::kNotFound) {
                EXPECT_FALSE(found) << request << " in " << ns << ": " << planned;
            }
        }
    }
    for (const int answered : answers)
        EXPECT_GT(answered, 0);
}

}  // namespace authz_manager_external_state_telvod_test
}  // namespace telvo
