// The catalog's hooks as the catalog calls them: creations reach the write
// listeners, closes the node's replication, drops and renames the
// statistics observer, system collections and user documents the
// authorization, and every versioned context the shard-version check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/collection_statistics_observer.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/pdfile.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

using unittest::ScopedHook;
using unittest::Spec;
using unittest::thrownException;

// Under the global write lock, in a context on the database "test".
using CatalogHooksTest = unittest::CollectionScanTest;

// The writes reported, one line each.
struct OplogLineRecorder : WriteListener {
    // Flattens a write to operation name, namespace and document, parted by spaces, so that a test
    // can compare a whole write as one string.
    void onWrite(const WriteEvent& write) override {
        logged.push_back(std::string(writeOpName(write.op)) + " " + write.ns + " " + write.obj.toString());
    }
    std::vector<std::string> logged;
};

// The databases the oplog writer was told are closing.
struct ClosedDatabases : ReplicationFace {
    // Keeps the name and not the pointer, because the test looks at the list only after the
    // database has been closed.
    void oplogCheckCloseDatabase(Database* db) override {
        closed.push_back(db->name());
    }
    std::vector<std::string> closed;
};

// One listener stays registered over both creations. The empty log after the first shows that the
// last argument, false there and true in the second, decides whether the creation is reported.
TEST_F(CatalogHooksTest, CreationIsReportedWhenAskedAsTheCreateCommand) {
    const unittest::ScopedWriteListener<OplogLineRecorder> replication;
    std::string errmsg;
    ASSERT_TRUE(createCollectionWithOptions("test.quiet", BSONObj(), errmsg, false)) << errmsg;
    EXPECT_TRUE(replication->logged.empty());

    ASSERT_TRUE(createCollectionWithOptions("test.made", Spec().a("size", 4096).obj(), errmsg, true)) << errmsg;
    // The report is a command on "test.$cmd", not a write to the new collection: the create field
    // holds the name without its database, "made" for "test.made", and the options follow it.
    EXPECT_EQ(replication->logged, std::vector<std::string>{"c test.$cmd { create: \"made\", size: 4096 }"});
}

TEST_F(CatalogHooksTest, ClosingADatabaseTellsTheOplogWriter) {
    const ScopedHook<ReplicationFace, ClosedDatabases> replication;
    {
        // The context opens "other", so that there is an open database to close. It nests inside
        // the fixture's context on "test", which becomes current again at the end of the block.
        Client::Context ctx("other.c");
        Database::closeDatabase("other", storageGlobalParams.dbpath);
    }
    EXPECT_EQ(replication->closed, std::vector<std::string>{"other"});
}

// The observer hears of names that cease to exist. A rename therefore counts as a drop of its
// source, "test.c", with no entry for the target; "test.r" appears only once it is dropped itself.
TEST_F(CatalogHooksTest, DropsAndRenamesAreReportedToTheStatistics) {
    struct Recording : CollectionStatisticsObserver {
        void collectionDropped(StringData ns) override {
            dropped.push_back(ns.toString());
        }
        std::vector<std::string> dropped;
    };
    const ScopedHook<CollectionStatisticsObserver, Recording> statistics;
    db()->createCollection("test.c");
    ASSERT_TRUE(db()->renameCollection("test.c", "test.r", false).isOK());
    ASSERT_TRUE(db()->dropCollection("test.r").isOK());
    EXPECT_EQ(statistics->dropped, (std::vector<std::string>{"test.c", "test.r"}));
}

// What the catalog told its audit hook, one line an event.
struct CatalogEventRecorder : CatalogAudit {
    void createDatabase(StringData dbname) override {
        lines.push_back("createDatabase " + dbname.toString());
    }
    void dropDatabase(StringData dbname) override {
        lines.push_back("dropDatabase " + dbname.toString());
    }
    void createCollection(StringData ns) override {
        lines.push_back("createCollection " + ns.toString());
    }
    void dropCollection(StringData ns) override {
        lines.push_back("dropCollection " + ns.toString());
    }
    void renameCollection(StringData source, StringData target) override {
        lines.push_back("renameCollection " + source.toString() + " " + target.toString());
    }
    // Passing false to toString leaves out the field name, so the key is recorded as "{ a: 1 }"
    // without a leading "key:".
    void createIndex(const BSONObj& indexSpec, StringData indexName, StringData ns) override {
        lines.push_back("createIndex " + indexName.toString() + " " + ns.toString() + " " +
                        indexSpec.getField("key").toString(false));
    }
    void dropIndex(StringData indexName, StringData ns) override {
        lines.push_back("dropIndex " + indexName.toString() + " " + ns.toString());
    }
    std::vector<std::string> lines;
};

// Takes one collection through create, index build, index drop, rename and drop, then drops its
// database. The recorded lines are searched for these events in this order; other lines may lie
// between them, such as those for the database's own system collections.
TEST_F(CatalogHooksTest, EveryCatalogChangeIsAuditedWhereItHappens) {
    const ScopedHook<CatalogAudit, CatalogEventRecorder> audit;
    {
        Client::Context ctx("audited.c");
        Database* audited = ctx.db();
        Collection* c = audited->createCollection("audited.c");
        ASSERT_TRUE(c->getIndexCatalog()
                        ->createIndex(fromjson("{ns: 'audited.c', key: {a: 1}, name: 'a_1'}"), false, false)
                        .isOK());
        // The index goes before the rename, so its events carry the name "audited.c" and the
        // collection's drop later finds no a_1 left.
        ASSERT_TRUE(c->getIndexCatalog()->dropIndex(c->getIndexCatalog()->findIndexByName("a_1")).isOK());
        ASSERT_TRUE(audited->renameCollection("audited.c", "audited.r", false).isOK());
        ASSERT_TRUE(audited->dropCollection("audited.r").isOK());
        // Dropping the database must add exactly one line. The count taken here would show it if
        // the drop also reported the collections that the database still holds.
        const size_t beforeDrop = audit->lines.size();
        dropDatabase("audited");
        ASSERT_EQ(beforeDrop + 1, audit->lines.size());
    }
    const std::vector<std::string>& lines = audit->lines;
    // Gives the index of the first equal line, or lines.size() when there is none.
    auto position = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const std::vector<std::string> inOrder = {
        "createCollection audited.c",
        "createIndex a_1 audited.c { a: 1 }",
        "dropIndex a_1 audited.c",
        "renameCollection audited.c audited.r",
        "dropCollection audited.r",
        "dropDatabase audited",
    };
    for (size_t i = 0; i < inOrder.size(); ++i) {
        // Presence has to be asserted before order: a missing line would get the position
        // lines.size(), which is greater than that of its predecessor and would pass the
        // comparison below. The cast matches the signed difference that position returns.
        ASSERT_LT(position(inOrder[i]), static_cast<long>(lines.size())) << inOrder[i];
        // The first event has no predecessor, and i - 1 would wrap around for an unsigned 0.
        if (i > 0) {
            EXPECT_LT(position(inOrder[i - 1]), position(inOrder[i])) << inOrder[i];
        }
    }
    // The free list is made once, as the new database is first written.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "createDatabase audited"));
}

// Refuses every user document and notes what it was asked. Refusing makes a caller that ignores
// the answer visible, since its write would then succeed.
struct RecordingAuthorization : CatalogAuthorization {
    Status checkValidUserDocument(const BSONObj& doc) override {
        checked.push_back(doc.toString());
        return Status(ErrorCode::BadValue, "not a user");
    }
    void createAuthzCollectionIndexes(StringData ns) override {
        created.push_back(ns.toString());
    }
    std::vector<std::string> checked;
    std::vector<std::string> created;
};

// The three names probe the test for the "system." prefix: "test.plain" lacks it,
// "test.system.users" has it, and "test.systemic" starts with the same letters but has no dot
// after "system", so it must not be offered.
TEST_F(CatalogHooksTest, SystemCollectionsAreOfferedTheirAuthorizationIndexes) {
    const ScopedHook<CatalogAuthorization, RecordingAuthorization> authorization;
    db()->createCollection("test.plain");
    db()->createCollection("test.system.users");
    db()->createCollection("test.systemic");
    // The database's own catalog collections, made with its first
    // collection, are system collections too.
    EXPECT_EQ(authorization->created,
              (std::vector<std::string>{"test.system.namespaces", "test.system.indexes", "test.system.users"}));
}

TEST_F(CatalogHooksTest, AnUpdateOfAUserDocumentIsCheckedBeforeItIsWritten) {
    const ScopedHook<CatalogAuthorization, RecordingAuthorization> authorization;
    // Although the hook refuses every document, the insert below succeeds and leaves the checked
    // list empty: insertDocument does not consult this check, updateDocument does.
    Collection* users = db()->createCollection("test.system.users");
    const StatusWith<DiskLoc> stored = users->insertDocument(DOC("_id" << 1), false);
    ASSERT_TRUE(stored.isOK());
    EXPECT_TRUE(authorization->checked.empty());

    // The hook is handed the complete new document, and its code and reason come back to the
    // caller unchanged.
    const StatusWith<DiskLoc> updated = users->updateDocument(stored.getValue(), DOC("_id" << 1 << "x" << 2), false);
    EXPECT_EQ(updated.getStatus().code(), ErrorCode::BadValue);
    EXPECT_EQ(updated.getStatus().reason(), "not a user");
    EXPECT_EQ(authorization->checked, std::vector<std::string>{"{ _id: 1, x: 2 }"});
    // Reading the record again shows that the check ran ahead of the write: the document is still
    // the inserted one, without x.
    EXPECT_EQ(users->docFor(stored.getValue()).toString(), "{ _id: 1 }");

    // The same update in an ordinary collection succeeds while the refusing hook is still
    // registered, and the count of checked documents stays at 1, so only the user collection's
    // update was submitted.
    Collection* plain = db()->createCollection("test.plain");
    const StatusWith<DiskLoc> other = plain->insertDocument(DOC("_id" << 1), false);
    ASSERT_TRUE(other.isOK());
    EXPECT_TRUE(plain->updateDocument(other.getValue(), DOC("_id" << 1 << "x" << 2), false).isOK());
    EXPECT_EQ(authorization->checked.size(), 1u);
}

// The hook finds every namespace stale, so opening a context must throw. The exception carries the
// stale-config code, and its message joins the namespace with the hook's own text, "behind".
TEST_F(CatalogHooksTest, AContextOnAStaleVersionIsRefused) {
    struct Stale : ShardingFace {
        // Sets only the message and leaves both versions as the caller made them; the refusal
        // depends on the returned false alone.
        bool shardVersionOk(const std::string& ns,
                            std::string& errmsg,
                            ChunkVersion& received,
                            ChunkVersion& wanted) override {
            asked.push_back(ns);
            errmsg = "behind";
            (void)received;
            (void)wanted;
            return false;
        }
        std::vector<std::string> asked;
    };
    const ScopedHook<ShardingFace, Stale> sharding;
    const auto thrown = thrownException([] { Client::Context ctx("test.c"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, SendStaleConfigException::kCode);
    EXPECT_NE(thrown->message.find("[test.c] shard version not ok in Client::Context: behind"), std::string::npos)
        << thrown->message;
    // A refused context asks once, with the full namespace and not just the database name.
    EXPECT_EQ(sharding->asked, std::vector<std::string>{"test.c"});
}

// The version check passes without touching the message, so a caller may not expect text there
// after a true answer.
TEST(ShardingFaceTest, AServerThatIsNoShardLetsEveryOperationPass) {
    ShardingFace none;
    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    EXPECT_FALSE(none.enabled());
    EXPECT_TRUE(none.shardVersionOk("test.c", errmsg, received, wanted));
    EXPECT_TRUE(errmsg.empty());
}

// Every other answer of the default face is that of a process that shards
// nothing: no namespace is sharded and no request, connection, write or
// "$mergeCursors" stage is sharding's.
TEST(ShardingFaceTest, TheDefaultFaceAnswersAsAProcessThatShardsNothing) {
    ShardingFace none;
    Message request;
    EXPECT_FALSE(none.handlePossibleShardedMessage(request, nullptr));
    // The text is major|minor||epoch, here the zero version with an all-zero epoch.
    EXPECT_EQ("0|0||000000000000000000000000", none.getVersion("test.c").toString());
    EXPECT_EQ(nullptr, none.getCollectionMetadata("test.c"));
    EXPECT_FALSE(none.needsMetadataForConnection());
    EXPECT_FALSE(none.needsMetadataFor("test.c"));
    // Any name is accepted, even a second one that differs from the first, as the default face has
    // no earlier name to hold it against.
    EXPECT_TRUE(none.setShardName("s0"));
    EXPECT_TRUE(none.setShardName("s1"));
    EXPECT_EQ("0|0||000000000000000000000000",
              none.refreshMetadata("test.c", ChunkVersion(2, 5, OID("0123456789abcdef01234567"))).toString());
    EXPECT_FALSE(none.inCriticalMigrateSection());
    EXPECT_TRUE(none.waitTillNotInCriticalSection(10));
    // The two patterns share no field, yet the answer is true: without sharding, no shard key
    // restricts a unique index.
    EXPECT_TRUE(none.isUniqueIndexCompatible(fromjson("{a: 1}"), fromjson("{b: 1}")));
    EXPECT_FALSE(none.isInternalPeer());
    EXPECT_FALSE(none.isKnownShardHost(HostAndPort("localhost", 27018)));
}

// Only a connection that came through a router asks for the metadata of a
// namespace sharded here.
TEST(ShardingFaceTest, AScriptMayUseACollectionUnlessItsConnectionNeedsItsMetadata) {
    // needsMetadataFor is the inherited method under test; Shard overrides the three answers it is
    // built from. Metadata is needed only if sharding is on, the connection came through a router
    // and the namespace has metadata here.
    struct ShardedHere : CollectionShardingView {
        BSONObj getKeyPattern() const override {
            return fromjson("{a: 1}");
        }
        bool keyBelongsToMe(const BSONObj&) const override {
            return true;
        }
        bool keyIsPending(const BSONObj&) const override {
            return false;
        }
    };
    struct Shard : ShardingFace {
        Shard(bool on, bool fromRouter, bool sharded) : on(on), fromRouter(fromRouter), sharded(sharded) {}
        bool enabled() override {
            return on;
        }
        bool needsMetadataForConnection() override {
            return fromRouter;
        }
        // Noting each request lets the test see whether the lookup took place, and not just what
        // came of it.
        CollectionShardingViewPtr getCollectionMetadata(const std::string& ns) override {
            asked.push_back(ns);
            return sharded ? std::make_shared<ShardedHere>() : nullptr;
        }
        const bool on, fromRouter, sharded;
        std::vector<std::string> asked;
    };
    struct Case {
        bool on, fromRouter, sharded, needsMetadata;
    };
    // Each of the first three cases turns off one condition and expects false; the last has all
    // three and expects true. A failure prints the flags as digits, for example 011 for the first
    // case.
    for (const Case& c : {Case{false, true, true, false}, Case{true, false, true, false},
                          Case{true, true, false, false}, Case{true, true, true, true}}) {
        Shard shard(c.on, c.fromRouter, c.sharded);
        EXPECT_EQ(c.needsMetadata, shard.needsMetadataFor("test.c")) << c.on << c.fromRouter << c.sharded;
        // The metadata is looked up exactly when the first two conditions hold. In the third case,
        // 110, the lookup happens and finds nothing; in the first two it must not happen at all.
        EXPECT_EQ(c.on && c.fromRouter, !shard.asked.empty());
    }
}

}  // namespace
}  // namespace telvo
