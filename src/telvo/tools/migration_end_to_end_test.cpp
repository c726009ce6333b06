// End-to-end tests of chunk migration over test servers: one config server
// and two shards (--shardsvr). The test plays the router: it writes the
// cluster's catalog (shards, the sharded collection test.foo on {a: 1} in
// three chunks, all on shard A) to the config server, sends moveChunk to
// the donor, and routes its clients' writes the way a router does: each
// client declares the version of the shard it writes to (setShardVersion)
// and sends it with each write command; refused as stale, it reads the
// chunks again and writes to the new owner.
// Every acknowledged write goes into a ledger that the end of each test
// checks against the shards.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/client/chunk_version.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/foundation/time_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace migration_end_to_end_test {

using namespace std::chrono_literals;
using unittest::TestCluster;
using unittest::waitUntil;
using unittest::waitUntilPaced;

constexpr std::size_t kConfig = 0;
constexpr std::size_t kShardA = 1;
constexpr std::size_t kShardB = 2;
constexpr char kNs[] = "test.foo";
constexpr int kMovedMin = 0;
constexpr int kMovedMax = 1000;

const std::vector<std::string> kShardFlags = {"--shardsvr", "--setParameter", "enableTestCommands=1"};

BSONObj keyDoc(int a) {
    return BSONObjBuilder().append("a", a).obj();
}
BSONObj minKeyDoc() {
    return BSONObjBuilder().appendMinKey("a").obj();
}
BSONObj maxKeyDoc() {
    return BSONObjBuilder().appendMaxKey("a").obj();
}
std::string chunkId(const BSONObj& min) {
    return std::string(kNs) + "-a_" + min.firstElement().toString(false);
}

// One chunk of the config server's catalog.
struct ChunkEntry {
    BSONObj min;
    BSONObj max;
    std::string shard;
    ChunkVersion version;
};

class MigrationEndToEndTest : public ::testing::Test {
protected:
    MigrationEndToEndTest() {
        _epoch.init();
        auto config = _cluster.connect(kConfig);
        config->insert("config.shards", BSONObjBuilder().append("_id", "shardA").append("host", _cluster.host(kShardA)).obj());
        config->insert("config.shards", BSONObjBuilder().append("_id", "shardB").append("host", _cluster.host(kShardB)).obj());
        config->insert("config.databases",
                       BSONObjBuilder().append("_id", "test").append("partitioned", true).append("primary", "shardA").obj());
        config->insert("config.collections", BSONObjBuilder()
                                                 .append("_id", kNs)
                                                 .appendDate("lastmod", jsTime())
                                                 .append("dropped", false)
                                                 .append("key", keyDoc(1))
                                                 .append("unique", false)
                                                 .append("lastmodEpoch", _epoch)
                                                 .obj());
        const BSONObj bounds[] = {minKeyDoc(), keyDoc(kMovedMin), keyDoc(kMovedMax), maxKeyDoc()};
        for (int i = 0; i < 3; ++i) {
            BSONObjBuilder chunk;
            chunk.append("_id", chunkId(bounds[i]));
            chunk.appendTimestamp("lastmod", (1ULL << 32) | static_cast<unsigned>(i));
            chunk.append("lastmodEpoch", _epoch);
            chunk.append("ns", kNs);
            chunk.append("min", bounds[i]);
            chunk.append("max", bounds[i + 1]);
            chunk.append("shard", "shardA");
            config->insert("config.chunks", chunk.obj());
        }
        EXPECT_EQ(config->getLastError(), "");
        for (std::size_t shard : {kShardA, kShardB}) {
            auto conn = _cluster.connect(shard);
            conn->ensureIndex(kNs, keyDoc(1));
        }
    }

    std::vector<ChunkEntry> chunks() {
        auto config = _cluster.connect(kConfig);
        std::vector<ChunkEntry> out;
        auto cursor = config->query("config.chunks", Query(BSONObjBuilder().append("ns", kNs).obj()).sort("min"));
        while (cursor && cursor->more()) {
            const BSONObj c = cursor->next().getOwned();
            out.push_back({c.getObjectField("min").getOwned(), c.getObjectField("max").getOwned(),
                           c.getField("shard").str(), ChunkVersion::fromBSON(c, "lastmod")});
        }
        return out;
    }
    std::size_t shardIndex(const std::string& name) {
        return name == "shardA" ? kShardA : kShardB;
    }

    // A connection for a command that may outlast the bounded wait.
    std::unique_ptr<DBClientConnection> slowConnection(std::size_t member) {
        auto connection = std::make_unique<DBClientConnection>(false, nullptr, 120.0);
        std::string errmsg;
        EXPECT_TRUE(connection->connect(HostAndPort("127.0.0.1", _cluster.port(member)), errmsg)) << errmsg;
        return connection;
    }

    // count documents {_id: i, a: firstKey + 10 i} on shard A.
    void insertOnA(int count, int firstKey) {
        auto a = _cluster.connect(kShardA);
        for (int i = 0; i < count; ++i)
            a->insert(kNs, BSONObjBuilder().append("_id", i).append("a", firstKey + i * 10).obj());
        // On the journal, so that a shard killed later still has them.
        ASSERT_EQ(a->getLastError(false, true), "");
    }

    // moveChunk of the moved range with waitForDelete on a thread of its
    // own; *moved and *reply hold its outcome once the thread is joined.
    std::thread moveInBackground(bool* moved, BSONObj* reply) {
        return std::thread([this, moved, reply] {
            try {
                *moved = slowConnection(kShardA)->runCommand("admin", moveChunkCommand(true), *reply);
            } catch (const DBException& e) {
                *moved = false;
                *reply = BSONObjBuilder().append("exception", e.what()).obj();
            }
        });
    }

    BSONObj moveChunkCommand(bool waitForDelete, const std::string& to = "shardB") {
        return BSONObjBuilder()
            .append("moveChunk", kNs)
            .append("from", "shardA")
            .append("to", to)
            .append("min", keyDoc(kMovedMin))
            .append("max", keyDoc(kMovedMax))
            .append("maxChunkSizeBytes", 64LL * 1024 * 1024)
            .append("shardId", chunkId(keyDoc(kMovedMin)))
            .append("configdb", _cluster.host(kConfig))
            .append("waitForDelete", waitForDelete)
            .obj();
    }

    // The setShardVersion by which a router's connection declares version
    // of the collection on shard A.
    BSONObj declareOnA(const ChunkVersion& version) {
        BSONObjBuilder declaring;
        declaring.append("setShardVersion", kNs);
        declaring.append("configdb", _cluster.host(kConfig));
        declaring.append("shard", "shardA");
        declaring.append("shardHost", _cluster.host(kShardA));
        version.appendTo(declaring, "version");
        declaring.append("authoritative", true);
        return declaring.obj();
    }

    // The documents the shard holds that match query, counted by the count
    // command, which a shard's ownership filter does not narrow: orphans
    // count too.
    long long countOn(std::size_t shard, const BSONObj& query = BSONObj()) {
        auto conn = _cluster.connect(shard);
        BSONObj reply;
        EXPECT_TRUE(conn->runCommand("test", BSONObjBuilder().append("count", "foo").append("query", query).obj(), reply))
            << reply;
        return reply.getField("n").numberLong();
    }
    static BSONObj movedRangeQuery() {
        return fromjson("{a: {$gte: 0, $lt: 1000}}");
    }

    void failPoint(std::size_t shard, const std::string& name, bool on) {
        auto conn = _cluster.connect(shard);
        BSONObj reply;
        EXPECT_TRUE(conn->runCommand(
            "admin", BSONObjBuilder().append("configureFailPoint", name).append("mode", on ? "alwaysOn" : "off").obj(),
            reply))
            << reply;
    }

    TestCluster _cluster{{{"--configsvr"}, kShardFlags, kShardFlags}};
    OID _epoch;
};

// The final state the acknowledged writes give each document: its last
// acknowledged version, or none when its delete was acknowledged.
class Ledger {
public:
    void acknowledged(int id, std::optional<BSONObj> doc) {
        std::lock_guard<std::mutex> lk(_mutex);
        _state[id] = doc ? std::optional<BSONObj>(doc->getOwned()) : std::nullopt;
    }
    void uncertain(int id) {
        std::lock_guard<std::mutex> lk(_mutex);
        _uncertain[id] = true;
    }
    std::map<int, std::optional<BSONObj>> state() {
        std::lock_guard<std::mutex> lk(_mutex);
        return _state;
    }
    bool isUncertain(int id) {
        std::lock_guard<std::mutex> lk(_mutex);
        return _uncertain.count(id) > 0;
    }

private:
    std::mutex _mutex;
    std::map<int, std::optional<BSONObj>> _state;
    std::map<int, bool> _uncertain;
};

// A client that routes as a router does: writes go to the shard that owns
// the key by the chunks it last read, on a connection that declared that
// shard's version; a stale refusal makes it read the chunks again.
class RoutingClient {
public:
    RoutingClient(MigrationEndToEndTest* test, TestCluster& cluster, std::function<std::vector<ChunkEntry>()> readChunks)
        : _cluster(cluster), _readChunks(std::move(readChunks)) {
        (void)test;
        reload();
    }

    // One write through the routing; true when acknowledged.
    bool write(int key, const std::string& collectionCommand, const BSONObj& command) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            const ChunkEntry* owner = ownerOf(key);
            if (!owner)
                return false;
            DBClientConnection& conn = connectionTo(owner->shard);
            if (!declareVersion(conn, owner->shard)) {
                reload();
                continue;
            }
            BSONObjBuilder versioned;
            versioned.appendElements(command);
            versioned.append("metadata", BSONObjBuilder()
                                             .append("shardName", owner->shard)
                                             .appendArray("shardVersion", shardVersion(owner->shard).toBSON())
                                             .obj());
            BSONObj reply;
            conn.runCommand("test", versioned.obj(), reply);
            const BSONObj firstError = reply.getObjectField("writeErrors").getObjectField("0");
            if (reply.getField("ok").trueValue() && firstError.isEmpty())
                return true;
            if (firstError.getField("code").numberInt() == 63) {
                sleepmillis(20);
                reload();
                continue;
            }
            ADD_FAILURE() << collectionCommand << " refused: " << reply;
            return false;
        }
        return false;
    }

private:
    void reload() {
        _chunks = _readChunks();
        _declared.clear();
    }
    const ChunkEntry* ownerOf(int key) const {
        const BSONObj k = keyDoc(key);
        for (const ChunkEntry& c : _chunks) {
            if (k.woCompare(c.min) >= 0 && k.woCompare(c.max) < 0)
                return &c;
        }
        return nullptr;
    }
    ChunkVersion shardVersion(const std::string& shard) const {
        ChunkVersion highest;
        for (const ChunkEntry& c : _chunks) {
            if (c.shard == shard && c.version > highest)
                highest = c.version;
        }
        return highest;
    }
    DBClientConnection& connectionTo(const std::string& shard) {
        auto& conn = _connections[shard];
        if (!conn)
            conn = _cluster.connect(shard == "shardA" ? kShardA : kShardB);
        return *conn;
    }
    bool declareVersion(DBClientConnection& conn, const std::string& shard) {
        const ChunkVersion version = shardVersion(shard);
        auto it = _declared.find(shard);
        if (it != _declared.end() && it->second.sameVersion(version))
            return true;
        BSONObjBuilder cmd;
        cmd.append("setShardVersion", kNs);
        cmd.append("configdb", _cluster.host(kConfig));
        cmd.append("shard", shard);
        cmd.append("shardHost", _cluster.host(shard == "shardA" ? kShardA : kShardB));
        version.appendTo(cmd, "version");
        cmd.append("authoritative", true);
        BSONObj reply;
        if (!conn.runCommand("admin", cmd.obj(), reply)) {
            ADD_FAILURE() << "setShardVersion refused: " << reply;
            return false;
        }
        _declared[shard] = version;
        return true;
    }

    TestCluster& _cluster;
    std::function<std::vector<ChunkEntry>()> _readChunks;
    std::vector<ChunkEntry> _chunks;
    std::map<std::string, std::unique_ptr<DBClientConnection>> _connections;
    std::map<std::string, ChunkVersion> _declared;
};

// Four clients: each inserts documents of its own ids, in the moved range
// and outside it, updates and deletes some of them, until told to stop.
class Writers {
public:
    Writers(MigrationEndToEndTest* test, TestCluster& cluster, std::function<std::vector<ChunkEntry>()> readChunks)
        : _test(test), _cluster(cluster), _readChunks(std::move(readChunks)) {}

    void start() {
        for (int client = 0; client < kClients; ++client)
            _threads.emplace_back([this, client] { run(client); });
    }
    void stop() {
        _stop.store(true);
        for (std::thread& t : _threads)
            t.join();
        _threads.clear();
    }
    ~Writers() {
        if (!_threads.empty())
            stop();
    }
    Ledger& ledger() {
        return _ledger;
    }
    int writes() const {
        return _writes.load();
    }
    // The shard key of document id.
    static int keyOf(int id) {
        return (id * 37) % 3000 - 1000;  // keys in [-1000, 2000): a third in the moved range
    }

private:
    static constexpr int kClients = 4;

    void run(int client) {
        RoutingClient router(_test, _cluster, _readChunks);
        for (int n = 0; !_stop.load(); ++n) {
            const int id = client * 1000000 + n;
            const int key = keyOf(id);
            const BSONObj doc = BSONObjBuilder().append("_id", id).append("a", key).append("v", 0).obj();
            BSONObjBuilder insert;
            insert.append("insert", "foo");
            BSONArrayBuilder docs(insert.subarrayStart("documents"));
            docs.append(doc);
            docs.done();
            if (router.write(key, "insert", insert.obj()))
                _ledger.acknowledged(id, doc);
            else
                _ledger.uncertain(id);
            _writes.fetch_add(1);

            if (n % 3 == 1) {  // update the previous document
                const int prev = id - 1;
                const BSONObj updated = BSONObjBuilder().append("_id", prev).append("a", keyOf(prev)).append("v", 1).obj();
                BSONObjBuilder update;
                update.append("update", "foo");
                BSONArrayBuilder ups(update.subarrayStart("updates"));
                ups.append(BSONObjBuilder()
                               .append("q", BSONObjBuilder().append("_id", prev).append("a", keyOf(prev)).obj())
                               .append("u", fromjson("{$set: {v: 1}}"))
                               .obj());
                ups.done();
                if (router.write(keyOf(prev), "update", update.obj()))
                    _ledger.acknowledged(prev, updated);
                else
                    _ledger.uncertain(prev);
            }
            if (n % 5 == 4) {  // delete the document two back
                const int old = id - 2;
                BSONObjBuilder del;
                del.append("delete", "foo");
                BSONArrayBuilder dels(del.subarrayStart("deletes"));
                dels.append(BSONObjBuilder()
                                .append("q", BSONObjBuilder().append("_id", old).append("a", keyOf(old)).obj())
                                .append("limit", 1)
                                .obj());
                dels.done();
                if (router.write(keyOf(old), "delete", del.obj()))
                    _ledger.acknowledged(old, std::nullopt);
                else
                    _ledger.uncertain(old);
            }
        }
    }

    MigrationEndToEndTest* _test;
    TestCluster& _cluster;
    std::function<std::vector<ChunkEntry>()> _readChunks;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::atomic<int> _writes{0};
    Ledger _ledger;
};

TEST_F(MigrationEndToEndTest, AChunkMovesUnderWritesAndEveryAcknowledgedDocumentIsOnItsOwner) {
    Writers writers(this, _cluster, [this] { return chunks(); });
    writers.start();
    ASSERT_TRUE(waitUntil([&] { return writers.writes() > 400; }, 60s));

    auto donor = slowConnection(kShardA);
    BSONObj reply;
    EXPECT_TRUE(donor->runCommand("admin", moveChunkCommand(true), reply)) << reply;

    // Writes go on against the new layout for a while.
    const int afterMove = writers.writes();
    ASSERT_TRUE(waitUntil([&] { return writers.writes() > afterMove + 200; }, 60s));
    writers.stop();

    // config.chunks: the moved chunk on B at 2|0, A's lowest chunk at 2|1.
    const std::vector<ChunkEntry> layout = chunks();
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[1].shard, "shardB");
    EXPECT_EQ(layout[1].version.majorNumber(), 2);
    EXPECT_EQ(layout[1].version.minorNumber(), 0);
    EXPECT_EQ(layout[0].shard, "shardA");
    EXPECT_EQ(layout[0].version.majorNumber(), 2);
    EXPECT_EQ(layout[0].version.minorNumber(), 1);
    EXPECT_EQ(layout[2].shard, "shardA");

    // The change log: start, the commit with the recipient's counts, and
    // both sides' timings.
    auto config = _cluster.connect(kConfig);
    const BSONObj commit = config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.commit'}")));
    EXPECT_EQ(commit.getField("ns").str(), kNs);
    EXPECT_EQ(commit.getObjectField("details").getField("from").str(), "shardA");
    EXPECT_EQ(commit.getObjectField("details").getField("to").str(), "shardB");
    EXPECT_FALSE(commit.getObjectField("details").getField("cloned").eoo()) << commit;
    EXPECT_FALSE(config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.start'}"))).isEmpty());
    const BSONObj from = config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.from'}")));
    EXPECT_FALSE(from.getObjectField("details").getField("step 6 of 6").eoo()) << from;
    EXPECT_TRUE(from.getObjectField("details").getField("note").eoo()) << from;
    EXPECT_FALSE(config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.to'}"))).isEmpty());

    // With waitForDelete the range is gone from A, and cleanupOrphaned,
    // walked from the lowest key to the end, finds nothing left to delete.
    EXPECT_EQ(countOn(kShardA, movedRangeQuery()), 0);
    const long long onA = countOn(kShardA);
    BSONObj startingFrom;
    int calls = 0;
    for (; calls < 10; ++calls) {
        BSONObjBuilder cleanup;
        cleanup.append("cleanupOrphaned", kNs);
        if (!startingFrom.isEmpty())
            cleanup.append("startingFromKey", startingFrom);
        BSONObj cleaned;
        ASSERT_TRUE(donor->runCommand("admin", cleanup.obj(), cleaned)) << cleaned;
        if (cleaned.getField("stoppedAtKey").eoo())
            break;
        startingFrom = cleaned.getObjectField("stoppedAtKey").getOwned();
    }
    EXPECT_LT(calls, 10) << "cleanupOrphaned still stopped at " << startingFrom;
    EXPECT_EQ(countOn(kShardA), onA);

    // Every acknowledged document is on exactly its owner, as last written.
    int checked = 0;
    for (const auto& [id, expected] : writers.ledger().state()) {
        if (writers.ledger().isUncertain(id))
            continue;
        const int key = Writers::keyOf(id);
        const bool moved = key >= kMovedMin && key < kMovedMax;
        const std::size_t owner = moved ? kShardB : kShardA;
        const std::size_t other = moved ? kShardA : kShardB;
        const BSONObj byId = BSONObjBuilder().append("_id", id).obj();
        EXPECT_EQ(countOn(other, byId), 0) << "document " << id << " on the shard that does not own it";
        if (expected)
            EXPECT_EQ(countOn(owner, *expected), 1) << "acknowledged document " << *expected << " not on its owner";
        else
            EXPECT_EQ(countOn(owner, byId), 0) << "deleted document " << id << " is back";
        ++checked;
    }
    EXPECT_GT(checked, 600);
}

// A shard serves a later connection on the thread of one that ended; the
// versions the ended one declared do not pass to it.
TEST_F(MigrationEndToEndTest, AConnectionDeclaresNoVersionAnEndedConnectionDeclared) {
    const BSONObj declare = declareOnA(ChunkVersion(1, 2, _epoch));
    const BSONObj askVersion = BSONObjBuilder().append("getShardVersion", kNs).obj();
    for (int round = 0; round < 20; ++round) {
        BSONObj reply;
        {
            auto declarer = _cluster.connect(kShardA);
            ASSERT_TRUE(declarer->runCommand("admin", declare, reply)) << reply;
        }
        auto fresh = _cluster.connect(kShardA);
        ASSERT_TRUE(fresh->runCommand("admin", askVersion, reply)) << reply;
        EXPECT_FALSE(reply.getField("inShardedMode").trueValue()) << "round " << round << ": " << reply;
    }
}

// The donor named as its own recipient, by its name or by its address, is
// refused before any step runs: its documents, the catalog and the change
// log stay as they were.
TEST_F(MigrationEndToEndTest, AMoveToTheDonorItselfIsRefusedBeforeAnyStep) {
    insertOnA(200, -500);
    const std::vector<ChunkEntry> before = chunks();
    for (const std::string& to : {std::string("shardA"), _cluster.host(kShardA)}) {
        BSONObj reply;
        EXPECT_FALSE(slowConnection(kShardA)->runCommand("admin", moveChunkCommand(true, to), reply)) << to;
        EXPECT_EQ(reply.getField("code").numberInt(), 10167) << to << ": " << reply;
        EXPECT_NE(reply.getField("errmsg").str().find("can't move shard to its current location!"),
                  std::string::npos)
            << to << ": " << reply;
        EXPECT_EQ(countOn(kShardA), 200) << to;
        EXPECT_EQ(countOn(kShardA, movedRangeQuery()), 100) << to;
    }
    const std::vector<ChunkEntry> after = chunks();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].shard, "shardA");
        EXPECT_TRUE(after[i].version.sameVersion(before[i].version)) << i;
    }
    auto config = _cluster.connect(kConfig);
    EXPECT_TRUE(config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.start'}"))).isEmpty());
    EXPECT_FALSE(_cluster.member(kShardA).hasEnded());
}

// A router's connection declares the collection's version before it sends
// moveChunk; the commit makes that declaration stale, and the migration's
// own work after it (its clean-up, the delete of the moved range) does not
// answer to it.
TEST_F(MigrationEndToEndTest, AMoveOnAConnectionThatDeclaredTheVersionCompletesItsCleanUp) {
    insertOnA(200, -500);
    auto router = slowConnection(kShardA);
    BSONObj reply;
    ASSERT_TRUE(router->runCommand("admin", declareOnA(ChunkVersion(1, 2, _epoch)), reply)) << reply;

    bool moved = false;
    try {
        moved = router->runCommand("admin", moveChunkCommand(true), reply);
    } catch (const DBException& e) {
        ADD_FAILURE() << e.toString() << "\n" << _cluster.member(kShardA).log();
    }
    EXPECT_TRUE(moved) << reply;
    EXPECT_FALSE(_cluster.member(kShardA).hasEnded()) << _cluster.member(kShardA).log();
    EXPECT_EQ(chunks()[1].shard, "shardB");
    EXPECT_EQ(countOn(kShardB), 100);
    EXPECT_EQ(countOn(kShardA, movedRangeQuery()), 0);
    EXPECT_EQ(countOn(kShardA), 100);
    // The collection's distributed lock is free again.
    auto config = _cluster.connect(kConfig);
    EXPECT_EQ(config->findOne("config.locks", Query(BSONObjBuilder().append("_id", kNs).obj())).getField("state").numberInt(), 0);
}

TEST_F(MigrationEndToEndTest, WithoutWaitForDeleteTheRangeDeleterRemovesTheMovedRange) {
    insertOnA(200, -500);
    BSONObj reply;
    EXPECT_TRUE(slowConnection(kShardA)->runCommand("admin", moveChunkCommand(false), reply)) << reply;
    EXPECT_EQ(countOn(kShardB), 100);
    EXPECT_TRUE(waitUntilPaced([&] { return countOn(kShardA, movedRangeQuery()) == 0; }, 60s))
        << countOn(kShardA, movedRangeQuery()) << " documents of the moved range left on A";
    EXPECT_EQ(countOn(kShardA), 100);
}

TEST_F(MigrationEndToEndTest, ARecipientKilledDuringTheCloneLeavesTheDonorOwningEverything) {
    insertOnA(200, -500);
    failPoint(kShardB, "migrateThreadHangAtStep3", true);

    BSONObj reply;
    bool moved = true;
    std::thread mover = moveInBackground(&moved, &reply);
    // The recipient has begun: its status names the migration.
    EXPECT_TRUE(_cluster.commandReaches(kShardB, "admin", fromjson("{_recvChunkStatus: 1}"),
                                        [](const BSONObj& r) { return r.getField("state").str() == "clone"; },
                                        nullptr, 60s));
    _cluster.kill(kShardB);
    mover.join();
    EXPECT_FALSE(moved) << reply;

    const std::vector<ChunkEntry> layout = chunks();
    ASSERT_EQ(layout.size(), 3u);
    for (const ChunkEntry& c : layout)
        EXPECT_EQ(c.shard, "shardA");
    EXPECT_EQ(countOn(kShardA), 200);
    // The donor can migrate again once the recipient is back.
    ASSERT_TRUE(_cluster.restart(kShardB));
    EXPECT_TRUE(slowConnection(kShardA)->runCommand("admin", moveChunkCommand(true), reply)) << reply;
    EXPECT_EQ(countOn(kShardB), 100);
    EXPECT_EQ(countOn(kShardA), 100);
}

TEST_F(MigrationEndToEndTest, ADonorKilledAfterTheCommitLeavesTheClusterConsistentAfterRestart) {
    auto a = _cluster.connect(kShardA);
    insertOnA(200, -500);
    failPoint(kShardA, "moveChunkHangAtStep5", true);

    std::thread mover([&] {
        BSONObj reply;
        try {
            slowConnection(kShardA)->runCommand("admin", moveChunkCommand(true), reply);
        } catch (const DBException&) {
            // The donor dies under the command.
        }
    });
    EXPECT_TRUE(waitUntilPaced([&] { return chunks().size() == 3 && chunks()[1].shard == "shardB"; }, 60s));
    _cluster.kill(kShardA);
    mover.join();
    ASSERT_TRUE(_cluster.restart(kShardA));

    // The catalog names B as the owner at the commit's versions, and B
    // holds every document of the range.
    const std::vector<ChunkEntry> layout = chunks();
    EXPECT_EQ(layout[1].shard, "shardB");
    EXPECT_EQ(layout[0].version.majorNumber(), 2);
    EXPECT_EQ(countOn(kShardB), 100);
    // A keeps every document outside the moved range.
    EXPECT_EQ(countOn(kShardA, fromjson("{$or: [{a: {$lt: 0}}, {a: {$gte: 1000}}]}")), 100)
        << _cluster.member(kShardA).log();
    // The dead donor's distributed lock stays taken until it expires, so
    // that no other migration of the collection starts meanwhile.
    auto config = _cluster.connect(kConfig);
    EXPECT_EQ(config->findOne("config.locks", Query(BSONObjBuilder().append("_id", kNs).obj())).getField("state").numberInt(), 2);
}

// A commit whose precondition every config server refuses applied
// nothing: the donor stays up, keeps the chunk and fails the command.
TEST_F(MigrationEndToEndTest, ACommitRefusedByItsPreconditionFailsTheMigrationAndKeepsTheDonor) {
    auto a = _cluster.connect(kShardA);
    insertOnA(50, 0);
    failPoint(kShardA, "moveChunkHangAtStep3", true);

    BSONObj reply;
    bool moved = true;
    std::thread mover = moveInBackground(&moved, &reply);
    // While the donor pauses, another change raises the collection's
    // highest chunk version on the config server.
    ASSERT_TRUE(_cluster.commandReaches(kShardB, "admin", fromjson("{_recvChunkStatus: 1}"),
                                        [](const BSONObj& r) { return r.getField("active").trueValue(); }, nullptr,
                                        60s));
    {
        auto config = _cluster.connect(kConfig);
        BSONObjBuilder set;
        set.appendTimestamp("lastmod", (1ULL << 32) | 9);
        config->update("config.chunks", Query(BSONObjBuilder().append("_id", chunkId(keyDoc(kMovedMax))).obj()),
                       BSONObjBuilder().append("$set", set.obj()).obj());
        ASSERT_EQ(config->getLastError(), "");
    }
    failPoint(kShardA, "moveChunkHangAtStep3", false);
    mover.join();
    EXPECT_FALSE(moved);
    EXPECT_NE(reply.getField("errmsg").str().find("pre-condition failed"), std::string::npos)
        << reply << _cluster.member(kShardA).log();

    // The donor is alive and still owns the chunk with its documents.
    EXPECT_FALSE(_cluster.member(kShardA).hasEnded());
    EXPECT_EQ(chunks()[1].shard, "shardA");
    EXPECT_EQ(countOn(kShardA), 50);
    BSONObj version;
    EXPECT_TRUE(a->runCommand("admin", BSONObjBuilder().append("getShardVersion", kNs).obj(), version));
    EXPECT_EQ(ChunkVersion::fromBSON(version, "global").majorNumber(), 1) << version;
}

// A migration's clone beside cloneCollection of the same documents: both
// times are printed, nothing is asserted of them.
TEST_F(MigrationEndToEndTest, TheCloneRateBesideCloneCollection) {
    constexpr int kDocuments = 20000;
    // The batches are sent without waiting, so the last error's answer
    // waits for all of them: a loaded machine can take longer than the
    // bounded wait.
    auto a = slowConnection(kShardA);
    std::vector<BSONObj> batch;
    for (int i = 0; i < kDocuments; ++i) {
        batch.push_back(BSONObjBuilder().append("_id", i).append("a", i % kMovedMax).append("pad", std::string(200, 'p')).obj());
        if (batch.size() == 1000) {
            a->insert(kNs, batch);
            batch.clear();
        }
    }
    ASSERT_EQ(a->getLastError(), "");

    // A plain server takes the copy: a config server holds no user data.
    const std::size_t plainMember = _cluster.add({});
    ASSERT_TRUE(_cluster.allListening()) << _cluster.member(plainMember).log();
    auto plain = slowConnection(plainMember);
    const auto cloneStart = std::chrono::steady_clock::now();
    BSONObj cloneReply;
    ASSERT_TRUE(plain->runCommand("test",
                                   BSONObjBuilder()
                                       .append("cloneCollection", kNs)
                                       .append("from", _cluster.host(kShardA))
                                       .append("query", movedRangeQuery())
                                       .obj(),
                                   cloneReply))
        << cloneReply;
    const double cloneMillis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cloneStart).count();
    const auto moveStart = std::chrono::steady_clock::now();
    BSONObj reply;
    ASSERT_TRUE(slowConnection(kShardA)->runCommand("admin", moveChunkCommand(false), reply)) << reply;
    const double moveMillis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - moveStart).count();
    auto config = _cluster.connect(kConfig);
    const BSONObj to = config->findOne("config.changelog", Query(fromjson("{what: 'moveChunk.to'}")));
    const int cloneStepMillis = to.getObjectField("details").getField("step 3 of 5").numberInt();

    EXPECT_EQ(countOn(plainMember), kDocuments);
    EXPECT_EQ(countOn(kShardB), kDocuments);
    std::cout << "migration of " << kDocuments << " documents: moveChunk " << moveMillis << " ms, clone step "
              << cloneStepMillis << " ms; cloneCollection " << cloneMillis << " ms; clone step / cloneCollection "
              << (cloneMillis > 0 ? cloneStepMillis / cloneMillis : 0) << std::endl;
}

}  // namespace migration_end_to_end_test
}  // namespace telvo
