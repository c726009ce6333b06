// End-to-end tests of the sharding catalog over test servers: one plays the
// config server and one a shard; a loopback fake stands for a second shard
// that answers the shard-side sharding commands (setShardVersion,
// unsetSharding) the data servers here do not serve. Adding shards,
// enabling sharding, sharding a collection with its first chunks, and
// dropping the database are checked in the config server's collections and
// its change log; the parallel cursor's routing is read from the catalog.
// Three test servers as config servers: the consistency check of their
// catalogs and the checker's verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/s/catalog/catalog_of_this_process.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/config_server_checker.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/parallel.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/tools/granted_locks_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/warning_logs.h"

namespace telvo {
namespace {

using sharding_test::FakeServer;
using unittest::TestCluster;
using unittest::WriteLedger;
using unittest::thrownException;

constexpr std::size_t kConfigMember = 0;
constexpr std::size_t kShardMember = 1;
constexpr char kCatalogItemsNs[] = "shop.items";

using sharding_test::CatalogWithGrantedLocks;

// Acknowledges the writes of config.chunks without writing them, as a
// config server that loses them would.
class LosingChunkWrites : public ClusterWriteFace {
public:
    Status update(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert, bool multi,
                  const BSONObj& writeConcern, BatchedCommandResponse* response) override {
        // The caller is told OK, so the loss can show up only when the chunks are read back. Other
        // namespaces go through to the base class.
        if (ns == "config.chunks")
            return Status::OK();
        return ClusterWriteFace::update(ns, query, update, upsert, multi, writeConcern, response);
    }
};

// The tests work through the globals grid and configServer, which outlive a test, so both ends of
// the fixture clear cached state. The ledgers hold what a test wrote or recorded, and heldBy
// checks at the end that the server still has it.
class CatalogEndToEndTest : public ::testing::Test {
protected:
    // The members are up before this body runs, so init gets the address of a running config
    // server. The registry and the databases are cleared first, so that nothing an earlier test
    // left is taken for this test's catalog.
    CatalogEndToEndTest() {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        EXPECT_TRUE(configServer.init(_cluster.host(kConfigMember), &reason)) << reason;
        // The fake has to be accepted by addShard: it fails isdbgrid, which a router would answer
        // with success, and lists no databases, so none can clash with one already placed on
        // another shard.
        _fakeShard.setReplyTo("isdbgrid", "{ok: 0, errmsg: 'no such command'}");
        _fakeShard.setReplyTo("listDatabases", "{ok: 1, databases: []}");
    }
    ~CatalogEndToEndTest() override {
        // This body runs before the members are destroyed, so the caches and pools are emptied
        // while the servers they point to still exist.
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }

    std::vector<BSONObj> configDocuments(const std::string& ns, const BSONObj& query = BSONObj()) {
        std::vector<BSONObj> docs;
        auto cursor = _config->query(ns, Query(query));
        // A failed query can give a null cursor, which leaves docs empty. Each document is made
        // owned because it has to outlive the cursor's batch.
        while (cursor && cursor->more())
            docs.push_back(cursor->next().getOwned());
        return docs;
    }
    // The change log's events in the order they were written.
    std::vector<std::string> changeLogEvents() {
        std::vector<std::string> events;
        for (const BSONObj& entry : configDocuments("config.changelog"))
            events.push_back(entry.getField("what").str());
        return events;
    }
    BSONObj changeLogEntry(const std::string& what) {
        return _config->findOne("config.changelog", Query(BSONObjBuilder().append("what", what).obj()));
    }

    // Writes documents of shop.items on the shard and keeps them in its
    // ledger.
    void writeItems(int count) {
        auto shard = _cluster.connect(kShardMember);
        for (int i = 0; i < count; i++) {
            // The values of a are 0, 3, 6 and so on. writeItems(8) ends at 21, so with splits at
            // 10 and 20 each of the three ranges has items.
            EXPECT_TRUE(_shardLedger.insert(*shard, kCatalogItemsNs,
                                       BSONObjBuilder().append("_id", i).append("a", i * 3).obj()));
        }
    }

    TestCluster _cluster{2};
    std::unique_ptr<DBClientConnection> _config = _cluster.connect(kConfigMember);
    FakeServer _fakeShard;
    unittest::ScopedHook<CatalogFace, CatalogWithGrantedLocks> _catalog;
    // The acknowledged writes to the config server and to the shard.
    WriteLedger _configLedger;
    WriteLedger _shardLedger;
};

TEST_F(CatalogEndToEndTest, AddingAShardNamesItAndRegistersItsDatabases) {
    // The items make the database shop exist on the server before addShard lists its databases.
    writeItems(5);
    EXPECT_EQ(configServer.readConfigVersion(), 0);
    configServer.reloadSettings();
    EXPECT_EQ(_config->findOne("config.settings", Query(fromjson("{_id: 'chunksize'}"))).toString(),
              "{ _id: \"chunksize\", value: 64 }");
    EXPECT_EQ(_config->count("config.system.indexes", fromjson("{ns: 'config.chunks', unique: true}")), 3u);
    EXPECT_EQ(_config->count("config.system.indexes", fromjson("{ns: 'config.shards', unique: true}")), 1u);

    std::string name;
    std::string errmsg;
    const ConnectionString shardHost(HostAndPort("127.0.0.1", _cluster.port(kShardMember)));
    // An empty name asks for a generated one, which comes back through the pointer; 0 means no
    // size limit.
    ASSERT_TRUE(grid.addShard(&name, shardHost, 0, errmsg)) << errmsg;
    EXPECT_EQ(name, "shard0000");
    // addShard wrote these two documents itself. Recording them makes the ledger check at the end
    // cover them along with the test's own inserts.
    _configLedger.record("config.shards",
                   BSONObjBuilder().append("_id", "shard0000").append("host", shardHost.toString()).obj());
    _configLedger.record("config.databases",
                   fromjson("{_id: 'shop', partitioned: false, primary: 'shard0000'}"));
    EXPECT_EQ(configServer.readConfigVersion(), 1);

    const BSONObj added = changeLogEntry("addShard");
    EXPECT_EQ(added.getField("ns").str(), "");
    EXPECT_EQ(added.getObjectField("details").toString(),
              BSONObjBuilder().append("name", "shard0000").append("host", shardHost.toString()).obj().toString());
    EXPECT_EQ(added.getField("clientAddr").str(), "N/A");

    // The same server again: its database is placed already.
    std::string again;
    EXPECT_FALSE(grid.addShard(&again, shardHost, 0, errmsg));
    EXPECT_EQ(errmsg, "can't add shard " + shardHost.toString() +
                  " because a local database 'shop' exists in another shard0000:" + shardHost.toString());

    // A server without databases of its own, with a size limit.
    std::string fakeName;
    const ConnectionString fakeHost(_fakeShard.host(), ConnectionString::SET);
    ASSERT_TRUE(grid.addShard(&fakeName, fakeHost, 100, errmsg)) << errmsg;
    EXPECT_EQ(fakeName, "shard0001");
    const BSONObj fakeDoc = _config->findOne("config.shards", Query(fromjson("{_id: 'shard0001'}")));
    EXPECT_EQ(fakeDoc.getField("maxSize").type(), NumberLong);
    EXPECT_EQ(fakeDoc.getField("maxSize").numberLong(), 100);
    // This duplicate is refused for its host. The real server above is a known host too but was
    // refused for its database shop, so the database check answers first; the fake has no
    // databases to be stopped by.
    EXPECT_FALSE(grid.addShard(&fakeName, fakeHost, 0, errmsg));
    EXPECT_EQ(errmsg, "host already used");

    // Names compare as strings: the greatest four-digit one gives the next.
    ASSERT_TRUE(_configLedger.insert(*_config, "config.shards", fromjson("{_id: 'shard0041', host: 'h:41'}")));
    ASSERT_TRUE(_configLedger.insert(*_config, "config.shards", fromjson("{_id: 'shard0009', host: 'h:9'}")));
    std::string next;
    // The result follows neither the number of shards (4) nor the last one inserted (shard0009),
    // but the greatest name: shard0041 gives 41 + 1 = 42. The padding to four digits is what makes
    // string order agree with number order.
    ASSERT_TRUE(grid.allocateShardName(&next));
    EXPECT_EQ(next, "shard0042");
    // h:41 was put into config.shards by a plain insert and no addShard ran for it, so the answer
    // comes from the config server's documents.
    EXPECT_TRUE(grid.isShardHostKnown("h:41"));
    EXPECT_FALSE(grid.isShardHostKnown("h:42"));

    EXPECT_TRUE(_configLedger.heldBy(*_config));
    EXPECT_TRUE(_shardLedger.heldBy(*_cluster.connect(kShardMember)));
}

TEST_F(CatalogEndToEndTest, ShardingACollectionWritesItsDocumentsAndDroppingTheDatabaseRemovesThem) {
    writeItems(8);
    std::string errmsg;
    std::string primaryName;
    std::string fakeName;
    const ConnectionString shardHost(HostAndPort("127.0.0.1", _cluster.port(kShardMember)));
    ASSERT_TRUE(grid.addShard(&primaryName, shardHost, 0, errmsg)) << errmsg;
    ASSERT_TRUE(grid.addShard(&fakeName, ConnectionString(_fakeShard.host(), ConnectionString::SET), 0, errmsg))
        << errmsg;

    const DBConfigPtr shop = grid.getDBConfig("shop.items");
    ASSERT_TRUE(shop);
    EXPECT_EQ(grid.getDBConfig("shop"), shop);
    EXPECT_EQ(shop->getPrimary().getName(), primaryName);
    shop->enableSharding();
    EXPECT_EQ(_config->findOne("config.databases", Query(fromjson("{_id: 'shop'}"))).toString(),
              "{ _id: \"shop\", partitioned: true, primary: \"" + primaryName + "\" }");

    // The chunks go to the fake and not to the primary, because the fake answers setShardVersion.
    // The items stay on the real server, so the ledger check on it still holds.
    const std::vector<Shard> initShards = {Shard(fakeName, _fakeShard.host())};
    const ChunkManagerPtr manager = shop->shardCollection(kCatalogItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false,
                                                          {fromjson("{a: 10}"), fromjson("{a: 20}")}, &initShards);
    ASSERT_TRUE(manager);
    // Two split points make three chunks: below 10, from 10 up to 20, and from 20 upwards.
    EXPECT_EQ(manager->numChunks(), 3);
    EXPECT_TRUE(shop->isSharded(kCatalogItemsNs));
    // Compares pointers: the cached manager is the object that shardCollection returned, not an
    // equal one built again.
    EXPECT_EQ(shop->getChunkManager(kCatalogItemsNs, true), manager);
    EXPECT_EQ(thrownException([&] {
                  shop->shardCollection(kCatalogItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false, {});
              })->code,
              8043);

    const std::vector<BSONObj> chunks = configDocuments("config.chunks", fromjson("{ns: 'shop.items'}"));
    ASSERT_EQ(chunks.size(), 3u);
    for (const BSONObj& chunk : chunks) {
        EXPECT_EQ(chunk.getField("shard").str(), fakeName) << chunk;
        // The epoch marks one sharding of the collection. The chunks, the collection document and
        // the manager must share it, or they could not be recognised as belonging together.
        EXPECT_EQ(chunk.getField("lastmodEpoch").oid(), manager->getVersion().epoch()) << chunk;
    }
    const BSONObj collection = _config->findOne("config.collections", Query(fromjson("{_id: 'shop.items'}")));
    EXPECT_EQ(collection.getObjectField("key").toString(), "{ a: 1 }");
    EXPECT_FALSE(collection.getField("unique").trueValue());
    EXPECT_FALSE(collection.getField("dropped").trueValue());
    EXPECT_EQ(collection.getField("lastmodEpoch").oid(), manager->getVersion().epoch());

    const BSONObj startEntry = changeLogEntry("shardCollection.start");
    const BSONObj start = startEntry.getObjectField("details");
    EXPECT_EQ(start.getField("numChunks").numberInt(), 3);
    EXPECT_EQ(start.getField("collection").str(), kCatalogItemsNs);
    EXPECT_EQ(start.getField("primary").str(), shop->getPrimary().toString());
    EXPECT_EQ(start.getObjectField("initShards").toString(), "{ 0: \"" + fakeName + "\" }");
    EXPECT_EQ(changeLogEntry("shardCollection").getObjectField("details").getField("version").str(),
              manager->getVersion().toString());
    // Checked here and not at the end, since dropping the database below removes these items.
    EXPECT_TRUE(_shardLedger.heldBy(*_cluster.connect(kShardMember)));

    // A fresh configuration of the database loads the same state back.
    DBConfig reloaded("shop");
    // This object is not the one grid holds and has nothing cached, so what it reports has to come
    // from the config server.
    ASSERT_TRUE(reloaded.load());
    EXPECT_TRUE(reloaded.isShardingEnabled());
    const ChunkManagerPtr loaded = reloaded.getChunkManager(kCatalogItemsNs);
    EXPECT_EQ(loaded->numChunks(), 3);
    EXPECT_TRUE(loaded->getVersion().sameVersion(manager->getVersion()));

    ASSERT_TRUE(shop->dropDatabase(errmsg)) << errmsg;
    // The false keeps the lookup from making an entry for a missing database. With true, as used
    // for the database "gone" in a later test, it would make one.
    EXPECT_FALSE(grid.getDBConfig("shop", false));
    EXPECT_TRUE(configDocuments("config.databases", fromjson("{_id: 'shop'}")).empty());
    EXPECT_TRUE(configDocuments("config.chunks", fromjson("{ns: 'shop.items'}")).empty());
    // Unlike the database's document and the chunks, the collection's document is not deleted but
    // stays as a mark of the drop: dropped is true, the epoch is the default OID and the key is
    // gone.
    const BSONObj dropped = _config->findOne("config.collections", Query(fromjson("{_id: 'shop.items'}")));
    EXPECT_TRUE(dropped.getField("dropped").trueValue()) << dropped;
    EXPECT_EQ(dropped.getField("lastmodEpoch").oid(), OID()) << dropped;
    EXPECT_TRUE(dropped.getField("key").eoo()) << dropped;
    EXPECT_EQ(_cluster.connect(kShardMember)->count(kCatalogItemsNs), 0u);

    const std::vector<std::string> events = changeLogEvents();
    // Starts at the first drop event to leave out those of adding and sharding. If it were absent,
    // find would give the end and the comparison would fail on an empty list. The collection's two
    // events lie between the database's two, because dropDatabase drops the sharded collection on
    // the way.
    const std::vector<std::string> dropEvents(std::find(events.begin(), events.end(), "dropDatabase.start"),
                                              events.end());
    EXPECT_EQ(dropEvents, (std::vector<std::string>{"dropDatabase.start", "dropCollection.start", "dropCollection",
                                                    "dropDatabase"}));
    for (const BSONObj& entry : configDocuments("config.changelog", fromjson("{what: /^dropDatabase/}")))
        EXPECT_EQ(entry.getField("ns").str(), "shop") << entry;

    std::vector<std::string> fakeCommands;
    for (const auto& asked : _fakeShard.commands())
        fakeCommands.push_back(asked.command());
    // The fake is not the primary of shop but holds the chunks, so the drop has to reach it too.
    // The check is for the presence of each command, not for their order.
    for (const char* command : {"drop", "setShardVersion", "dropDatabase"})
        EXPECT_NE(std::find(fakeCommands.begin(), fakeCommands.end(), command), fakeCommands.end()) << command;
}

TEST_F(CatalogEndToEndTest, ACollectionWhoseChunksCannotBeReadBackIsNotSavedAsDropped) {
    std::string errmsg;
    std::string primaryName;
    writeItems(1);
    const ConnectionString shardHost(HostAndPort("127.0.0.1", _cluster.port(kShardMember)));
    ASSERT_TRUE(grid.addShard(&primaryName, shardHost, 0, errmsg)) << errmsg;
    const DBConfigPtr shop = grid.getDBConfig("shop");
    ASSERT_TRUE(shop);
    shop->enableSharding();

    {
        // Replaces the process's write face until the brace closes; the second shardCollection
        // must run after that.
        unittest::ScopedHook<ClusterWriteFace, LosingChunkWrites> losing;
        const auto refused = thrownException([&] {
            shop->shardCollection(kCatalogItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false, {fromjson("{a: 5}")});
        });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, 17002);
    }
    // The failure must leave the collection unsharded in memory and without a document in
    // config.collections, so that it can be tried again. The change log still shows the attempt: a
    // start entry without the closing one.
    EXPECT_FALSE(shop->isSharded(kCatalogItemsNs));
    EXPECT_TRUE(configDocuments("config.collections").empty());
    EXPECT_FALSE(changeLogEntry("shardCollection.start").isEmpty());
    EXPECT_TRUE(changeLogEntry("shardCollection").isEmpty());

    // With the chunks written the collection shards as usual.
    const ChunkManagerPtr manager =
        shop->shardCollection(kCatalogItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false, {fromjson("{a: 5}")});
    EXPECT_EQ(manager->numChunks(), 2);
    EXPECT_FALSE(_config->findOne("config.collections", Query(fromjson("{_id: 'shop.items'}")))
                     .getField("dropped")
                     .trueValue());
    EXPECT_TRUE(_shardLedger.heldBy(*_cluster.connect(kShardMember)));
}

TEST_F(CatalogEndToEndTest, TheParallelCursorRoutesThroughTheCatalog) {
    writeItems(1);
    const std::string plainNs = "shop.plain";
    {
        auto shard = _cluster.connect(kShardMember);
        // b falls as _id rises: _id 0 has b 5 and _id 5 has b 0. A read sorted by b must therefore
        // return the ids backwards, which insertion order would not.
        for (int i = 0; i < 6; i++)
            ASSERT_TRUE(_shardLedger.insert(*shard, plainNs, BSONObjBuilder().append("_id", i).append("b", 5 - i).obj()));
    }
    std::string errmsg;
    std::string primaryName;
    std::string fakeName;
    ASSERT_TRUE(grid.addShard(&primaryName, ConnectionString(HostAndPort("127.0.0.1", _cluster.port(kShardMember))),
                              0, errmsg))
        << errmsg;
    ASSERT_TRUE(grid.addShard(&fakeName, ConnectionString(_fakeShard.host(), ConnectionString::SET), 0, errmsg))
        << errmsg;
    const DBConfigPtr shop = grid.getDBConfig("shop");
    ASSERT_TRUE(shop);
    shop->enableSharding();
    const std::vector<Shard> initShards = {Shard(fakeName, _fakeShard.host())};
    const ChunkManagerPtr sharded =
        shop->shardCollection(kCatalogItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false, {fromjson("{a: 10}")},
                             &initShards);
    ASSERT_TRUE(sharded);

    ParallelCursorRouting& routing = parallelCursorRouting();
    std::shared_ptr<const ChunkManager> manager;
    std::shared_ptr<Shard> primary;
    // The call answers through one of its two out parameters: the manager for a sharded
    // collection, the primary for an unsharded one.
    ASSERT_TRUE(routing.getChunkManagerOrPrimary(kCatalogItemsNs, manager, primary));
    EXPECT_EQ(manager, sharded);
    EXPECT_FALSE(primary);
    // manager still holds the chunk manager of the call before, so a null afterwards shows that
    // the call clears the parameter it does not use.
    ASSERT_TRUE(routing.getChunkManagerOrPrimary(plainNs, manager, primary));
    EXPECT_FALSE(manager);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->getName(), primaryName);
    EXPECT_EQ(primary->getConnString(), shop->getPrimary().getConnString());

    // An unsharded collection is read from the primary shard alone.
    ParallelSortClusteredCursor cursor(QuerySpec(plainNs, fromjson("{query: {}, orderby: {b: 1}}"), BSONObj(), 0, 0, 0));
    cursor.init();
    std::vector<int> ids;
    while (cursor.more())
        ids.push_back(cursor.next().getField("_id").numberInt());
    EXPECT_EQ(ids, (std::vector<int>{5, 4, 3, 2, 1, 0}));

    // A reload keeps a database the catalog holds and its chunk manager; a
    // full reload forgets a database the catalog no longer has.
    EXPECT_TRUE(routing.reloadNamespace(kCatalogItemsNs, true, true));
    EXPECT_TRUE(shop->isSharded(kCatalogItemsNs));
    ASSERT_TRUE(grid.getDBConfig("gone", true, primaryName));
    ASSERT_TRUE(routing.getChunkManagerOrPrimary("gone.c", manager, primary));
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->getName(), primaryName);
    _config->remove("config.databases", Query(fromjson("{_id: 'gone'}")));
    // remove() itself reports nothing. Asking for the last error on the same connection makes sure
    // the server has carried it out before the reload reads the catalog.
    ASSERT_EQ(_config->getLastError(), "");
    // The two calls differ in the last argument alone, the full reload. Without it the cached
    // entry is kept and the answer is true although the document is gone; with it the entry is
    // dropped and the answer is false.
    EXPECT_TRUE(routing.reloadNamespace("gone.c", false, false));
    EXPECT_FALSE(routing.reloadNamespace("gone.c", false, true));
    EXPECT_FALSE(grid.getDBConfig("gone", false));

    EXPECT_EQ(thrownException([&] { routing.getChunkManagerOrPrimary("a b.c", manager, primary); })->code, 15918);
    EXPECT_TRUE(_shardLedger.heldBy(*_cluster.connect(kShardMember)));
}

TEST_F(CatalogEndToEndTest, TheBalancerFollowsItsSettingsAndTheCollectionsMark) {
    // currentLocalDate() gives the day's midnight, so adding hours makes fixed times of day, and
    // the results do not depend on when the test runs.
    const localDateTime noon = currentLocalDate() + std::chrono::hours(12);
    EXPECT_TRUE(grid.shouldBalance("", noon));
    ASSERT_TRUE(_configLedger.insert(*_config, "config.settings",
                               fromjson("{_id: 'balancer', activeWindow: {start: '22:00', stop: '6:00'}}")));
    // The window from 22:00 to 6:00 passes midnight, so a plain test for start <= now <= stop
    // could never hold. 12:00 lies outside the window and 23:00 inside it.
    EXPECT_FALSE(grid.shouldBalance("", noon));
    EXPECT_TRUE(grid.shouldBalance("", currentLocalDate() + std::chrono::hours(23)));
    ASSERT_TRUE(_configLedger.insert(*_config, "config.collections", fromjson("{_id: 'shop.items', noBalance: true}")));
    // The time is inside the window, so the refusal comes from the collection's noBalance mark;
    // shop.other has no document and is allowed.
    EXPECT_FALSE(grid.shouldBalance(kCatalogItemsNs, currentLocalDate() + std::chrono::hours(23)));
    EXPECT_TRUE(grid.shouldBalance("shop.other", currentLocalDate() + std::chrono::hours(23)));
    EXPECT_EQ(grid.getSetting("balancer").getObjectField("activeWindow").getField("start").str(), "22:00");
    EXPECT_TRUE(grid.getSetting("nothing").isEmpty());
    EXPECT_GT(grid.fetchNextOpTime(), 0u);
    EXPECT_TRUE(_configLedger.heldBy(*_config));
}

// Three test servers set up as the process's config servers, each with its
// own ledger of the catalog documents written to it.
class ThreeConfigServers {
public:
    static constexpr std::size_t kServers = 3;

    ThreeConfigServers() {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        // The order of the hosts counts: the first one that answers is what the others are
        // compared with.
        EXPECT_TRUE(configServer.init({_cluster.host(0), _cluster.host(1), _cluster.host(2)}, &reason)) << reason;
    }
    ~ThreeConfigServers() {
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
    }

    // One catalog on every server: a shard, a database, a sharded
    // collection with one chunk and the format version.
    void writeTheSameCatalog() {
        // Each of the five collections that collectionHashes asks for gets one document, the same
        // on all servers, so the hashes agree until a test adds to one.
        for (std::size_t i = 0; i < kServers; i++) {
            write(i, "config.shards", fromjson("{_id: 'shard0000', host: 'h:1'}"));
            write(i, "config.databases", fromjson("{_id: 'shop', partitioned: true, primary: 'shard0000'}"));
            write(i, "config.collections", fromjson("{_id: 'shop.items', key: {a: 1}, unique: false}"));
            write(i, "config.chunks",
                  fromjson("{_id: 'shop.items-a_0', ns: 'shop.items', min: {a: 0}, max: {a: 10}, shard: 'shard0000'}"));
            write(i, "config.version", fromjson("{_id: 1, version: 3}"));
        }
    }
    // A chunk only server i holds.
    void writeAnExtraChunk(std::size_t i) {
        write(i, "config.chunks",
              fromjson("{_id: 'shop.items-a_10', ns: 'shop.items', min: {a: 10}, max: {a: 20}, shard: 'shard0000'}"));
    }
    void write(std::size_t i, const std::string& ns, const BSONObj& doc) {
        ASSERT_TRUE(_ledgers[i].insert(*_cluster.connect(i), ns, doc)) << _cluster.host(i) << " " << doc;
    }

    // The "collections" document of server i's hashes of the compared
    // collections.
    BSONObj collectionHashes(std::size_t i) {
        BSONObj reply;
        EXPECT_TRUE(_cluster.connect(i)->runCommand(
            "config", fromjson("{dbhash: 1, collections: ['chunks', 'databases', 'collections', 'shards', 'version']}"),
            reply))
            << reply;
        // reply is local and the sub-document points into it, so it has to be copied before the
        // return.
        return reply.getObjectField("collections").getOwned();
    }

    ::testing::AssertionResult ledgersHeld() {
        // Connects to all three servers, so it has to be called before a test kills one.
        for (std::size_t i = 0; i < kServers; i++) {
            ::testing::AssertionResult held = _ledgers[i].heldBy(*_cluster.connect(i));
            if (!held)
                return held << " on " << _cluster.host(i);
        }
        return ::testing::AssertionSuccess();
    }

    std::string host(std::size_t i) const {
        return _cluster.host(i);
    }
    void kill(std::size_t i) {
        _cluster.kill(i);
    }

private:
    TestCluster _cluster{kServers};
    WriteLedger _ledgers[kServers];
};

// Whether the process's "warnings" log holds a line containing text.
bool warningsLogHolds(const std::string& text) {
    RamLog::LineIterator lines(warningsLog());
    while (lines.more()) {
        if (std::string(lines.next()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(CatalogEndToEndConfigServersTest, TheConsistencyCheckComparesTheCatalogsOfTheAnsweringServers) {
    ThreeConfigServers servers;
    servers.writeTheSameCatalog();
    std::string errmsg;
    EXPECT_TRUE(configServer.checkConsistency(errmsg));
    EXPECT_EQ(errmsg, "");
    EXPECT_TRUE(configServer.ok(true));

    // One server's chunks differ: every one of the four passes sees it, and
    // the last names both servers with their hashes.
    servers.writeAnExtraChunk(2);
    const BSONObj baseHashes = servers.collectionHashes(0);
    const BSONObj otherHashes = servers.collectionHashes(2);
    // Shows that the hashes differ for chunks and not for shards, so that the mismatch reported
    // below can be put down to the extra chunk.
    EXPECT_NE(baseHashes.getField("chunks").toString(), otherHashes.getField("chunks").toString());
    EXPECT_EQ(baseHashes.getField("shards").toString(), otherHashes.getField("shards").toString());
    const std::string differ = "config servers " + servers.host(0) + " and " + servers.host(2) + " differ";
    {
        unittest::LogCapture log;
        EXPECT_FALSE(configServer.checkConsistency(errmsg));
        EXPECT_EQ(errmsg, differ + ": " + baseHashes.toString() + " vs " + otherHashes.toString());
        EXPECT_EQ(log.count(differ), 4);
    }
    {
        unittest::LogCapture log;
        // With 0 passes nothing is compared: the result is false, not true, and errmsg keeps what
        // it held. A caller cannot tell this from a mismatch by the result alone.
        errmsg = "untouched";
        EXPECT_FALSE(configServer.checkConsistency(errmsg, 0));
        EXPECT_EQ(errmsg, "untouched");
        EXPECT_EQ(log.count(differ), 0);
    }
    {
        unittest::LogCapture log;
        // ok(true) runs the check itself and wraps its message. The lines of the single passes
        // contain the same host text, so the test counts lines that begin with the wrapped text;
        // rfind from position 0 matches at the start or not at all.
        EXPECT_FALSE(configServer.ok(true));
        const std::string unverified = "could not verify that config servers are in sync :: caused by :: " + differ;
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(unverified, 0) == 0; }),
                  1);
        EXPECT_TRUE(warningsLogHolds(unverified));
    }
    EXPECT_TRUE(servers.ledgersHeld());

    // The servers that do not answer count for nothing.
    servers.kill(2);
    EXPECT_TRUE(configServer.checkConsistency(errmsg));
    servers.kill(0);
    {
        unittest::LogCapture log;
        // A single server has nothing to be compared with, so the check passes and leaves a line
        // in the log.
        EXPECT_TRUE(configServer.checkConsistency(errmsg));
        EXPECT_EQ(log.count("only 1 config server reachable, continuing"), 1);
    }
    servers.kill(1);
    // With no server left the check fails; silence does not count as agreement. What follows the
    // prefix is the cause of the failed contact, which is left out of the comparison.
    EXPECT_FALSE(configServer.checkConsistency(errmsg));
    EXPECT_EQ(errmsg.rfind("no config servers successfully contacted :: caused by :: ", 0), 0u) << errmsg;
}

TEST(CatalogEndToEndConfigServersTest, TheFirstAnsweringServerIsTheBase) {
    ThreeConfigServers servers;
    servers.writeTheSameCatalog();
    servers.writeAnExtraChunk(0);
    std::string errmsg;
    EXPECT_FALSE(configServer.checkConsistency(errmsg));
    EXPECT_TRUE(servers.ledgersHeld());
    servers.kill(0);
    EXPECT_TRUE(configServer.checkConsistency(errmsg));
    servers.writeAnExtraChunk(2);
    EXPECT_FALSE(configServer.checkConsistency(errmsg));
    // The pair named is 1 and 2: the base has moved on to the first server that still answers.
    EXPECT_EQ(errmsg.rfind("config servers " + servers.host(1) + " and " + servers.host(2) + " differ: ", 0), 0u)
        << errmsg;
}

// The checker thread runs to the end of its process: it is started in a
// child.
TEST(CatalogEndToEndConfigServersTest, TheCheckersVerdictIsWhatConfigServersConsistentReports) {
    // In the test's own process the thread would go on checking while later tests change
    // configServer.
    unittest::expectInChild([] {
        ThreeConfigServers servers;
        servers.writeTheSameCatalog();
        servers.writeAnExtraChunk(1);
        // Before the first check the servers count as consistent.
        EXPECT_TRUE(configServersConsistent());
        // The capture has to be in place before the thread starts, or its first lines could be
        // lost.
        unittest::LogCapture log;
        ASSERT_TRUE(startConfigServerChecker());
        // A second start also returns true, and the counts below are still those of a single
        // check.
        EXPECT_TRUE(startConfigServerChecker());
        EXPECT_TRUE(unittest::waitUntilPaced([] { return !configServersConsistent(); }));
        const std::vector<std::string> lines = log.lines();
        const std::string differ = "config servers " + servers.host(0) + " and " + servers.host(1) + " differ";
        // std::count compares whole lines, so the verdict line, which holds the same text inside a
        // longer one, is not counted: one check is four passes and one verdict.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), differ), 4);
        EXPECT_EQ(log.count("could not verify that config servers are in sync"), 1);
        EXPECT_TRUE(servers.ledgersHeld());
    });
}

}  // namespace
}  // namespace telvo
