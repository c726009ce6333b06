/*
 * Loads chunk managers from a fake config server that serves chosen config.chunks documents, then
 * asks them the questions a router asks: which chunk holds a key, which shards a range or query
 * reaches, and which version a shard has. The fixture's layout function makes documents from cut
 * points and shards, and loaded serves them and returns the loaded manager. Writes go through a
 * recording catalog that feeds them back to the same config server, so chunks created by a manager
 * can be loaded again. Larger tests compare routing with a plain scan or with a second manager
 * loaded from scratch. Chunk size settings and split point requests close the file.
 */
#include "telvo/s/routing/chunk_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/query/queryutil.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager_test_support.h"
#include "telvo/s/routing/shard_key_test_support.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using sharding_test::FakeServer;
using sharding_test::registerShard;
using unittest::LogCapture;
using unittest::thrownException;

const char* const kManagerNs = "test.foo";
// The layouts use this one epoch, so a load can find chunks and collection agreeing, or
// disagreeing when a test gives the collection another.
const OID kCollectionEpoch("0123456789abcdef01234567");

BSONObj keyOfA(int a) {
    return BSONObjBuilder().append("a", a).obj();
}

// The catalog as the chunk manager meets it: the fake config server as its
// primary, writes recorded into the server's config.chunks, requests for a
// collection's manager counted, settings served from a table.
class RecordingCatalog : public CatalogFace {
public:
    explicit RecordingCatalog(FakeServer* config) : _config(config) {}

    std::string configPrimaryAddress() override {
        return _config->host();
    }
    // Records the two reload flags and returns an empty pointer, so a caller in these tests can
    // ask for a reload but gets no manager to go on with.
    ChunkManagerPtr getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _managerRequests.emplace_back(ns, shouldReload, forceReload);
        return ChunkManagerPtr();
    }
    // A setting other than chunksize is answered with an empty document, as is chunksize itself
    // until a test sets it.
    BSONObj getConfigSetting(const std::string& name) override {
        std::lock_guard<std::mutex> lk(_mutex);
        return name == "chunksize" ? _chunkSize : BSONObj();
    }
    Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                         bool multi) override {
        std::lock_guard<std::mutex> lk(_mutex);
        // A failure set by a test is returned before anything is recorded, so written() holds
        // accepted writes only.
        if (!_writeFailure.isOK())
            return _writeFailure;
        EXPECT_EQ(ns, "config.chunks");
        EXPECT_TRUE(upsert);
        EXPECT_FALSE(multi);
        // Each chunk must be written by its own _id: an upsert under a wider query could replace
        // another chunk's document.
        EXPECT_EQ(query.toString(), BSONObjBuilder().append("_id", update.getField("_id").str()).obj().toString());
        _written.push_back(update.getOwned());
        // The server is given all the writes so far, not just the newest, since setDocuments is
        // passed the whole list to serve.
        _config->setDocuments("config.chunks", _written);
        return Status::OK();
    }

    void setChunkSize(const BSONObj& setting) {
        std::lock_guard<std::mutex> lk(_mutex);
        _chunkSize = setting;
    }
    void failWrites(Status status) {
        std::lock_guard<std::mutex> lk(_mutex);
        _writeFailure = std::move(status);
    }
    std::vector<BSONObj> written() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _written;
    }
    std::vector<std::tuple<std::string, bool, bool>> managerRequests() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _managerRequests;
    }

private:
    FakeServer* const _config;
    // Mutable so that the const readers can lock it too; they return copies, which stay usable
    // after the lock is let go.
    mutable std::mutex _mutex;
    BSONObj _chunkSize;
    Status _writeFailure = Status::OK();
    std::vector<BSONObj> _written;
    std::vector<std::tuple<std::string, bool, bool>> _managerRequests;
};

// test.foo sharded on {a: 1} over shards s0 (the fake primary shard), s1
// and s2; the fake config server serves config.chunks.
class ChunkManagerTest : public ::testing::Test {
protected:
    ChunkManagerTest() : _catalog(&_config) {
        // The registry and the connection pool are shared by the whole process, so they are
        // emptied around each test to keep one test's shards and connections from the next.
        sharding_test::clearShardRegistry();
        _s0 = registerShard("s0", _primary.host());
        // s1 and s2 get bare addresses with no fake server behind them: tests may route to them,
        // but a command can be answered only by s0.
        _s1 = registerShard("s1", "h:2");
        _s2 = registerShard("s2", "h:3");
    }
    ~ChunkManagerTest() override {
        sharding_test::clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
    }

    static ShardKeyPattern keyPattern() {
        return ShardKeyPattern(fromjson("{a: 1}"));
    }
    static ChunkManagerPtr newManager() {
        return std::make_shared<ChunkManager>(kManagerNs, keyPattern(), false);
    }

    // The config.chunks document of [min, max) on shard at version.
    static BSONObj chunkDoc(const BSONObj& min, const BSONObj& max, const Shard& shard,
                            const ChunkVersion& version) {
        // The manager is needed only while the chunk writes its document; the returned object does
        // not refer to it.
        const ChunkManager manager(kManagerNs, keyPattern(), false);
        const Chunk chunk(&manager, min, max, shard, version);
        BSONObjBuilder doc;
        chunk.writeConfigDocument(doc, version);
        return doc.obj();
    }

    // Chunks cut at the points, the i-th on shards[i], at 1|i under kCollectionEpoch.
    std::vector<BSONObj> layout(const std::vector<int>& points, const std::vector<Shard>& shards) const {
        std::vector<BSONObj> docs;
        const ShardKeyPattern key = keyPattern();
        // One more chunk than points, so shards must hold points.size() + 1 entries. Points {10,
        // 20} with {s0, s1, s0} give [MinKey, 10) on s0 at 1|0, [10, 20) on s1 at 1|1 and [20,
        // MaxKey) on s0 at 1|2.
        for (size_t i = 0; i <= points.size(); ++i) {
            const BSONObj min = i == 0 ? key.minBound() : keyOfA(points[i - 1]);
            const BSONObj max = i == points.size() ? key.maxBound() : keyOfA(points[i]);
            docs.push_back(chunkDoc(min, max, shards[i], ChunkVersion(1, static_cast<int>(i), kCollectionEpoch)));
        }
        return docs;
    }

    // What the config server answers a diff query from version on: the
    // documents at or above it, in version order.
    void serveChunksFrom(std::vector<BSONObj> docs, const ChunkVersion& from) {
        std::vector<BSONObj> served;
        for (const BSONObj& doc : docs) {
            // The comparison includes the starting version itself, as the manager's query does.
            // From 1|2, a layout of versions 1|0, 1|1 and 1|2 leaves the last document alone.
            if (ChunkVersion::fromBSON(doc, "lastmod").combined() >= from.combined())
                served.push_back(doc);
        }
        std::stable_sort(served.begin(), served.end(), [](const BSONObj& x, const BSONObj& y) {
            return ChunkVersion::fromBSON(x, "lastmod").combined() < ChunkVersion::fromBSON(y, "lastmod").combined();
        });
        _config.setDocuments("config.chunks", served);
    }
    void serveChunks(const std::vector<BSONObj>& docs) {
        // Nothing lies below 0|0, so every document is served; the epoch plays no part in the
        // filter.
        serveChunksFrom(docs, ChunkVersion(0, 0, OID()));
    }

    ChunkManagerPtr loaded(const std::vector<BSONObj>& docs) {
        // The documents stay on the config server after the load, so a test that loads a second
        // manager must first serve what that one is to see.
        serveChunks(docs);
        ChunkManagerPtr manager = newManager();
        manager->loadExistingRanges(_config.host());
        return manager;
    }

    static std::vector<std::string> shardNames(const ShardSet& shards) {
        std::vector<std::string> names;
        // The names come out in the order of the set, not of the chunks, so expected lists are
        // written in shard name order.
        for (const Shard& shard : shards)
            names.push_back(shard.getName());
        return names;
    }

    FakeServer _config;
    FakeServer _primary;
    // Declared after _config, whose address it is given: the server is built before the catalog
    // and destroyed after it.
    unittest::ScopedHook<CatalogFace, RecordingCatalog> _catalog;
    Shard _s0;
    Shard _s1;
    Shard _s2;
};

// --- first chunks ---

TEST_F(ChunkManagerTest, CreateFirstChunksCutsAtTheDistinctPointsRoundRobin) {
    const ChunkManagerPtr manager = newManager();
    // Neither sorted nor distinct: 10, 0, 10 becomes the cuts 0 and 10, which make three chunks.
    // With two shards the owners run s1, s2, s1, and the primary s0 gets none because shards are
    // given.
    const std::vector<BSONObj> points = {keyOfA(10), keyOfA(0), keyOfA(10)};
    const std::vector<Shard> shards = {_s1, _s2};
    LogCapture logs;
    manager->createFirstChunks(_config.host(), _s0, &points, &shards);
    EXPECT_EQ(logs.count("going to create 3 chunk(s) for: test.foo using new epoch " +
                         manager->getVersion().epoch().toString()),
              1);

    const std::vector<BSONObj> written = _catalog->written();
    ASSERT_EQ(written.size(), 3u);
    const OID epoch = manager->getVersion().epoch();
    EXPECT_NE(manager->getVersion().epoch(), OID());
    // Creating the chunks only writes documents: the manager has the new epoch but stays at 0|0
    // with no chunks until it is loaded.
    EXPECT_EQ(manager->getVersion().combined(), 0u);
    EXPECT_EQ(manager->numChunks(), 0);
    const ShardKeyPattern key = keyPattern();
    // The epoch is drawn anew by the call, so the expected documents are built from the one the
    // manager reports.
    const std::vector<BSONObj> expected = {
        chunkDoc(key.minBound(), keyOfA(0), _s1, ChunkVersion(1, 0, epoch)),
        chunkDoc(keyOfA(0), keyOfA(10), _s2, ChunkVersion(1, 1, epoch)),
        chunkDoc(keyOfA(10), key.maxBound(), _s1, ChunkVersion(1, 2, epoch)),
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(written[i].toString(), expected[i].toString()) << i;

    // The manager then reads its chunks back under the new epoch.
    manager->loadExistingRanges(_config.host());
    EXPECT_EQ(manager->numChunks(), 3);
    EXPECT_EQ(manager->getVersion().toString(), ChunkVersion(1, 2, epoch).toString());
    EXPECT_EQ(shardNames([&] {
                  ShardSet all;
                  manager->getAllShards(all);
                  return all;
              }()),
              (std::vector<std::string>{"s1", "s2"}));
}

// Without points the primary shard decides. The fake gives one reply to both commands, so n
// answers the count and splitKeys the request for points: with n 0 the offered {a: 5} must not be
// used and one chunk spans everything, while n 7 cuts at 5 and 50 into three.
TEST_F(ChunkManagerTest, CreateFirstChunksWithoutPoints) {
    struct Case {
        const char* what;
        const char* primaryReply;  // the count and split-point replies of the primary shard
        std::vector<BSONObj> maxima;
    };
    const ShardKeyPattern key = keyPattern();
    const Case cases[] = {
        {"an empty collection asks for no split points", "{ok: 1, n: 0, splitKeys: [{a: 5}]}", {key.maxBound()}},
        {"a collection with documents is cut where its shard says", "{ok: 1, n: 7, splitKeys: [{a: 5}, {a: 50}]}",
         {keyOfA(5), keyOfA(50), key.maxBound()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _config.setDocuments("config.chunks", {});
        _catalog->failWrites(Status::OK());
        // The catalog's list of writes grows over the cases, so each case looks only at what
        // follows this index.
        const size_t before = _catalog->written().size();
        _primary.setCommandReply(c.primaryReply);
        const ChunkManagerPtr manager = newManager();
        // A shard list without points is ignored: each chunk below must lie on s0, the primary.
        const std::vector<Shard> ignoredShards = {_s1, _s2};
        manager->createFirstChunks(_config.host(), _s0, nullptr, &ignoredShards);
        const std::vector<BSONObj> written = _catalog->written();
        ASSERT_EQ(written.size() - before, c.maxima.size());
        for (size_t i = 0; i < c.maxima.size(); ++i) {
            const BSONObj& doc = written[before + i];
            EXPECT_EQ(doc.getObjectField("max").toString(), c.maxima[i].toString());
            EXPECT_EQ(doc.getField("shard").str(), std::string("s0"));
            EXPECT_EQ(ChunkVersion::fromBSON(doc, "lastmod").toString(),
                      ChunkVersion(1, static_cast<int>(i), manager->getVersion().epoch()).toString());
        }
    }
}

TEST_F(ChunkManagerTest, CreateFirstChunksRefusals) {
    const ChunkManagerPtr manager = newManager();
    const std::vector<BSONObj> points = {keyOfA(10)};

    // The config server's count of existing chunk documents; anything above zero must stop the
    // call before its first write.
    _config.setCommandReply("{ok: 1, n: 4}");
    auto thrown = thrownException([&] { manager->createFirstChunks(_config.host(), _s0, &points, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13449);
    EXPECT_EQ(thrown->message, "collection test.foo already sharded with 4 chunks");
    EXPECT_TRUE(_catalog->written().empty());

    // A reply without n counts as no chunks, so the call gets past the first check and meets the
    // failing write.
    _config.setCommandReply("{ok: 1}");
    _catalog->failWrites(Status(ErrorCode::HostUnreachable, "config down"));
    LogCapture logs;
    thrown = thrownException([&] { manager->createFirstChunks(_config.host(), _s0, &points, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 15903);
    EXPECT_EQ(thrown->message, "creating first chunks failed. result: config down");
    EXPECT_EQ(logs.count("creating first chunks failed. result: config down"), 2);  // the error line and the assertion's
}

// The manager is loaded with two chunks first, since the check is on its chunk map; no split
// points may be computed for a collection that already has a layout.
TEST_F(ChunkManagerTest, ComputeInitialSplitsNeedsAnEmptyManager) {
    const ChunkManagerPtr manager = loaded(layout({10}, {_s0, _s1}));
    std::vector<BSONObj> points;
    std::vector<Shard> shards;
    EXPECT_TRUE(unittest::failsVerify(
        [&] { manager->computeInitialSplits(_s0, nullptr, nullptr, points, shards); }, "_chunkMap.size() == 0"));
}

// --- construction and loading ---

TEST_F(ChunkManagerTest, SequenceNumbersAreConsecutive) {
    // No other manager may be built between these two, not even through chunkDoc, which builds one
    // per call and so would take a number. The default constructor takes none and stays at 0.
    const ChunkManager first(kManagerNs, keyPattern(), false);
    const ChunkManager second(kManagerNs, keyPattern(), false);
    EXPECT_EQ(second.getSequenceNumber(), first.getSequenceNumber() + 1);
    EXPECT_EQ(ChunkManager().getSequenceNumber(), 0u);
}

TEST_F(ChunkManagerTest, ConstructionFromACollectionDocument) {
    // The document's lastmod is 0|0, so what the manager takes from it here is the epoch; the
    // chunk versions come with a load.
    const ChunkManager manager(fromjson("{_id: 'test.foo', key: {a: 1}, unique: true, lastmod: {$timestamp: "
                                        "{t: 0, i: 0}}, lastmodEpoch: {$oid: '0123456789abcdef01234567'}}"));
    EXPECT_EQ(manager.getns(), kManagerNs);
    EXPECT_TRUE(manager.isUnique());
    EXPECT_EQ(manager.getVersion().epoch(), kCollectionEpoch);
    BSONObjBuilder info;
    // Only key, unique and the epoch are appended; the _id and lastmod of the document above do
    // not come back.
    manager.appendCollectionInfo(info);
    EXPECT_EQ(info.obj().toString(), fromjson("{key: {a: 1}, unique: true, lastmodEpoch: "
                                              "{$oid: '0123456789abcdef01234567'}}")
                                         .toString());

    // An _id that is not a string counts as missing: 5 leaves the namespace empty and fails the
    // first check, before the key is looked at.
    EXPECT_TRUE(unittest::failsVerify([] { ChunkManager(fromjson("{_id: 5, key: {a: 1}}")); }, "_ns != \"\""));
    EXPECT_TRUE(unittest::failsVerify([] { ChunkManager(fromjson("{_id: 'test.foo'}")); }, "! _key.key().isEmpty()"));
}

TEST_F(ChunkManagerTest, LoadBuildsRangesOfRunsOnOneShard) {
    // A, B on s0, C on s1, D on s0.
    const ChunkManagerPtr manager = loaded(layout({0, 10, 20}, {_s0, _s0, _s1, _s0}));
    // The four chunks end at 0, 10, 20 and MaxKey. The first two share s0 and merge into one range
    // ending at 10; the last is on s0 as well but stays apart, because the range of s1 lies
    // between them.
    const ChunkRangeMap& ranges = manager->getChunkRanges().ranges();
    std::vector<std::string> seen;
    for (const auto& entry : ranges)
        seen.push_back(entry.first.toString() + "@" + entry.second->getShard().getName());
    EXPECT_EQ(seen, (std::vector<std::string>{"{ a: 10 }@s0", "{ a: 20 }@s1", "{ a: MaxKey }@s0"}));
    EXPECT_NO_THROW(manager->getChunkRanges().assertValid());
    // s0 holds versions 1|0, 1|1 and 1|3 and reports the highest. s2 holds no chunk and gets 0|0,
    // still under the collection's epoch.
    EXPECT_EQ(manager->getVersion(_s0).toString(), ChunkVersion(1, 3, kCollectionEpoch).toString());
    EXPECT_EQ(manager->getVersion("s1").toString(), ChunkVersion(1, 2, kCollectionEpoch).toString());
    EXPECT_EQ(manager->getVersion(_s2).toString(), ChunkVersion(0, 0, kCollectionEpoch).toString());
}

// Every broken layout is read three times and then given up with 13282. The first three cases
// break one condition each: neighbours that do not meet (0 against 5), a start above MinKey, an
// end below MaxKey. In the fourth, [MinKey, 10) and [5, MaxKey) cover the key space but overlap.
TEST_F(ChunkManagerTest, LoadChecksTheLayout) {
    struct Case {
        const char* what;
        std::vector<BSONObj> docs;
        const char* logged;  // a line the failed attempt logs
    };
    const ShardKeyPattern key = keyPattern();
    const Case cases[] = {
        {"a gap between chunks",
         {chunkDoc(key.minBound(), keyOfA(0), _s0, ChunkVersion(1, 0, kCollectionEpoch)),
          chunkDoc(keyOfA(5), key.maxBound(), _s1, ChunkVersion(1, 1, kCollectionEpoch))},
         "ChunkManager::_isValid failed: it->second->getMin() == last->second->getMax()"},
        {"a first chunk above MinKey",
         {chunkDoc(keyOfA(0), key.maxBound(), _s0, ChunkVersion(1, 0, kCollectionEpoch))},
         "ChunkManager::_isValid failed: allOfType(MinKey, chunkMap.begin()->second->getMin())"},
        {"a last chunk below MaxKey",
         {chunkDoc(key.minBound(), keyOfA(0), _s0, ChunkVersion(1, 0, kCollectionEpoch))},
         "ChunkManager::_isValid failed: allOfType(MaxKey, boost::prior(chunkMap.end())->second->getMax())"},
        {"an overlap met after valid changes",
         {chunkDoc(key.minBound(), keyOfA(10), _s0, ChunkVersion(1, 0, kCollectionEpoch)),
          chunkDoc(keyOfA(5), key.maxBound(), _s1, ChunkVersion(1, 1, kCollectionEpoch))},
         "ChunkManager loaded an invalid config for test.foo, trying again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveChunks(c.docs);
        const ChunkManagerPtr manager = newManager();
        LogCapture logs;
        const auto thrown = thrownException([&] { manager->loadExistingRanges(_config.host()); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 13282);
        EXPECT_EQ(thrown->message, "Couldn't load a valid config for test.foo after 3 attempts. Please try again.");
        // The config server keeps serving the same documents, so the line must appear once for
        // each attempt.
        EXPECT_EQ(logs.count(c.logged), 3);
        EXPECT_EQ(logs.count("ChunkManager loaded an invalid config for test.foo, trying again"), 3);
        // A rejected attempt must leave nothing behind: the manager is as empty as before the
        // call.
        EXPECT_EQ(manager->numChunks(), 0);
    }
}

// The layout starts at the bottom of the key space only if every field of the first bound is
// MinKey. With {a: MinKey, b: 5}, keys such as {a: MinKey, b: 1} would have no chunk, so the load
// is refused.
TEST_F(ChunkManagerTest, CompoundKeyNeedsMinKeyInEveryField) {
    const ShardKeyPattern key(fromjson("{a: 1, b: 1}"));
    for (const bool allMinKey : {false, true}) {
        BSONObjBuilder min;
        min.appendMinKey("a");
        if (allMinKey)
            min.appendMinKey("b");
        else
            min.append("b", 5);
        // The fixture's chunkDoc is tied to the pattern {a: 1}, so the document is built by hand
        // under the compound key.
        const ChunkManager owner(kManagerNs, key, false);
        const Chunk chunk(&owner, min.obj(), key.maxBound(), _s0, ChunkVersion(1, 0, kCollectionEpoch));
        BSONObjBuilder doc;
        chunk.writeConfigDocument(doc, ChunkVersion());
        serveChunks({doc.obj()});
        const ChunkManagerPtr manager = std::make_shared<ChunkManager>(kManagerNs, key, false);
        const auto thrown = thrownException([&] { manager->loadExistingRanges(_config.host()); });
        EXPECT_EQ(thrown.has_value(), !allMinKey);
        EXPECT_EQ(manager->numChunks(), allMinKey ? 1 : 0);
    }
}

// Two loads end with no chunks and yet without an exception: a collection that has no documents,
// and one whose documents carry an epoch different from its own. Neither is retried, as neither
// counts as an invalid layout.
TEST_F(ChunkManagerTest, LoadsThatEndEmpty) {
    {
        SCOPED_TRACE("no chunk documents");
        LogCapture logs;
        const ChunkManagerPtr manager = loaded({});
        EXPECT_EQ(manager->numChunks(), 0);
        EXPECT_EQ(manager->getVersion().toString(), ChunkVersion(0, 0, OID()).toString());
        EXPECT_EQ(logs.count("no chunks found when reloading test.foo, previous version was 0|0||"), 1);
        // The load time is logged once, which shows that a single attempt was made.
        EXPECT_EQ(logs.count("ChunkManager: time to load chunks for test.foo: "), 1);
    }
    {
        SCOPED_TRACE("chunk documents of another epoch than the collection's");
        serveChunks(layout({10}, {_s0, _s1}));
        const ChunkManagerPtr manager = std::make_shared<ChunkManager>(
            fromjson("{_id: 'test.foo', key: {a: 1}, lastmod: {$timestamp: {t: 0, i: 0}}, lastmodEpoch: "
                     "{$oid: '76543210fedcba9876543210'}}"));
        LogCapture logs;
        manager->loadExistingRanges(_config.host());
        EXPECT_EQ(manager->numChunks(), 0);
        // The epoch from the collection document is dropped, so the manager does not go on
        // claiming a collection it found replaced.
        EXPECT_EQ(manager->getVersion().epoch(), OID());
        EXPECT_EQ(logs.count("major change in chunk information found when reloading test.foo"), 1);
        EXPECT_EQ(logs.count("trying again"), 0);
    }
}

TEST_F(ChunkManagerTest, ReloadCopiesTheOldChunks) {
    const std::vector<BSONObj> docs = layout({10, 20}, {_s0, _s1, _s0});
    const ChunkManagerPtr old = loaded(docs);
    // The written bytes live in the chunk object and not in its document, so finding 4242 in the
    // new manager proves that the chunk was copied from the old one.
    old->findIntersectingChunk(keyOfA(15))->setDataWritten(4242);

    // The old version is 1|2, so only the document of [20, MaxKey) is served; the chunk that holds
    // 15, at 1|1, can come from nowhere but the old manager.
    serveChunksFrom(docs, old->getVersion());
    const ChunkManagerPtr next = std::make_shared<ChunkManager>(old);
    next->loadExistingRanges(_config.host());
    EXPECT_EQ(next->numChunks(), 3);
    EXPECT_EQ(next->findIntersectingChunk(keyOfA(15))->dataWritten(), 4242);
    // The copy must point at its new owner, since chunks keep a plain pointer to their manager and
    // the old one may go away.
    EXPECT_EQ(next->findIntersectingChunk(keyOfA(15))->getManager(), next.get());
    EXPECT_GT(next->getSequenceNumber(), old->getSequenceNumber());
    // The refresh asked only from the old version on.
    const auto queries = _config.queriesOf("config.chunks");
    ASSERT_FALSE(queries.empty());
    // Version 1|2 shows in the query as Timestamp 1000|2, and $gte makes the query include the
    // highest version already known.
    EXPECT_NE(queries.back().query.toString().find("$gte: Timestamp 1000|2"), std::string::npos)
        << queries.back().query.toString();
}

// A manager loaded incrementally from its predecessor after some chunk
// documents changed answers every routing question as one loaded from
// scratch does.
TEST_F(ChunkManagerTest, IncrementalReloadRoutesAsAFullLoad) {
    constexpr int kChunks = 10000;
    constexpr int kChanged = 100;
    const std::vector<Shard> shards = {_s0, _s1, _s2};
    // A fixed seed gives the same layouts and changes on each run, so a failure can be repeated.
    std::mt19937 random(20261217);
    const int rounds = unittest::differentialCases(1);
    for (int round = 0; round < rounds; ++round) {
        // Chunks cut every 10 keys, each on a random shard.
        std::vector<int> points;
        std::vector<Shard> owners;
        for (int i = 1; i < kChunks; ++i)
            points.push_back(i * 10);
        for (int i = 0; i < kChunks; ++i)
            owners.push_back(shards[random() % shards.size()]);
        // The cuts are 10, 20, up to 99990: 9999 points for 10000 chunks, at versions 1|0 to
        // 1|9999.
        std::vector<BSONObj> docs = layout(points, owners);
        const ChunkManagerPtr old = loaded(docs);
        ASSERT_EQ(old->numChunks(), kChunks);

        // Changes at versions above every old one: moves to another shard
        // and splits into two.
        ChunkVersion next(2, 0, kCollectionEpoch);
        for (int n = 0; n < kChanged; ++n)
            sharding_test::changeARandomChunk(docs, shards, random, next, chunkDoc);

        // Served for the incremental load alone: the changed documents and whatever is still at
        // the old highest version. The full load below serves everything again.
        serveChunksFrom(docs, old->getVersion());
        const ChunkManagerPtr incremental = std::make_shared<ChunkManager>(old);
        incremental->loadExistingRanges(_config.host());
        const ChunkManagerPtr full = loaded(docs);

        // A fatal assertion inside the helper only returns from the helper; the macro ends the
        // test there instead of letting the next round run.
        ASSERT_NO_FATAL_FAILURE(sharding_test::expectSameRouting(*incremental, *full, shards, random, kChunks * 10));
    }
}

// --- routing ---

TEST_F(ChunkManagerTest, FindIntersectingChunk) {
    // Two chunks meet at 10. The lower bound belongs to a chunk and the upper does not, so 10 goes
    // to s1 and 9 to s0.
    const ChunkManagerPtr manager = loaded(layout({10}, {_s0, _s1}));
    EXPECT_EQ(manager->findIntersectingChunk(keyOfA(10))->getShard().getName(), "s1");
    EXPECT_EQ(manager->findIntersectingChunk(keyOfA(9))->getShard().getName(), "s0");
    EXPECT_EQ(manager->findChunkForDoc(fromjson("{x: 1, a: 12}"))->getShard().getName(), "s1");
    // Upper bounds are exclusive even at the end of the key space, so the MaxKey key itself lies
    // in no chunk.
    const auto thrown = thrownException([&] { manager->findIntersectingChunk(keyPattern().maxBound()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 8070);
    EXPECT_EQ(thrown->message, "couldn't find a chunk intersecting: { a: MaxKey } for ns: test.foo at version: " +
                                   ChunkVersion(1, 1, kCollectionEpoch).toString() + ", number of chunks: 2");
    EXPECT_EQ(manager->firstChunkOnShard(_s1)->getMin().toString(), "{ a: 10 }");
    // A shard that is registered but holds no chunk gives an empty pointer, not an exception.
    EXPECT_FALSE(manager->firstChunkOnShard(_s2));
}

// A manager routes every document and key to the chunk that a scan of its
// chunks finds holding the key, whether through its route table or, for a
// pattern of more fields than a key view holds, through its map; a key that
// no chunk holds raises 8070 at or above the last bound and 13141 below it.
// Layouts cut at generated keys of every kind.
TEST_F(ChunkManagerTest, RoutesAsAScanOfItsChunks) {
    const BSONObj valueDoc = bson_test::valuesOfEveryKind(false);
    const std::vector<BSONElement> values = bson_test::elementsOf(valueDoc);
    // A hashed pattern's keys are 64-bit integers, so its chunks are cut at numbers spread over
    // that range rather than at the field values used for the other patterns.
    const BSONObj hashes = [] {
        BSONObjBuilder b;
        for (const long long hash : {-(1LL << 62), -5LL, 0LL, 7LL, 1LL << 40, 1LL << 61})
            b.append("v", hash);
        return b.obj();
    }();
    // The elements point into their document, so valueDoc and hashes are kept in variables that
    // live as long as the test uses them.
    const std::vector<BSONElement> hashValues = bson_test::elementsOf(hashes);
    const std::vector<Shard> shards = {_s0, _s1, _s2};
    std::mt19937 random(7003);
    const int layouts = unittest::differentialCases(6);
    for (const char* patternText :
         {"{a: 1}", "{a: 1, 's.t': -1}", "{a: 'hashed'}", "{a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1}"}) {
        const ShardKeyPattern pattern(fromjson(patternText));
        const bool hashed = pattern.isSpecial();
        for (int l = 0; l < layouts; ++l) {
            const std::vector<BSONObj> points =
                sharding_test::randomSplitPoints(pattern, hashed ? hashValues : values, random, 40);
            std::vector<BSONObj> docs;
            for (size_t i = 0; i <= points.size(); ++i) {
                const BSONObj& min = i == 0 ? pattern.minBound() : points[i - 1];
                const BSONObj& max = i == points.size() ? pattern.maxBound() : points[i];
                docs.push_back(chunkDoc(min, max, shards[i % shards.size()],
                                        ChunkVersion(1, static_cast<int>(i), kCollectionEpoch)));
            }
            serveChunks(docs);
            const ChunkManagerPtr manager = std::make_shared<ChunkManager>(kManagerNs, pattern, false);
            manager->loadExistingRanges(_config.host());
            ASSERT_EQ(manager->numChunks(), static_cast<int>(points.size() + 1)) << patternText;
            // The map is a copy, but its entries share the manager's chunks, so a chunk found by
            // scanning it can be compared by address with a routed one. The copy must also outlive
            // lastBound, which refers to a key inside it.
            const ChunkMap chunks = manager->getChunkMap();
            const BSONObj& lastBound = std::prev(chunks.end())->first;

            for (int d = 0; d < 150; ++d) {
                const BSONObj doc = sharding_test::randomDocument(pattern, values, random);
                const BSONObj key = pattern.extractKey(doc);
                ChunkPtr holder;
                // The reference answer: it asks each chunk directly and uses neither the order of
                // the map nor the route table.
                for (const auto& entry : chunks) {
                    if (entry.second->containsPoint(key)) {
                        holder = entry.second;
                        break;
                    }
                }
                // At or above the last bound the map has no entry for the key, which gives 8070.
                // Below it the map does offer a chunk, but one that does not contain the key,
                // which gives 13141. Zero stands for a key that has a holder.
                const int refusal = holder ? 0 : key.woCompare(lastBound) >= 0 ? 8070 : 13141;
                // Runs one way of routing and holds it to the scan: the same code when there is no
                // holder, the very same chunk object when there is one.
                const auto expectRouted = [&](const char* road, const std::function<ChunkPtr()>& route) {
                    ChunkPtr routed;
                    const auto thrown = thrownException([&] { routed = route(); });
                    ASSERT_EQ(thrown ? thrown->code : 0, refusal)
                        << road << " " << patternText << " " << doc.toString() << " " << key.toString();
                    if (holder)
                        ASSERT_EQ(routed.get(), holder.get()) << road << " " << patternText << " " << doc.toString();
                };
                // Both entry points are checked on the same input: one starts from the whole
                // document, the other from the key already extracted.
                ASSERT_NO_FATAL_FAILURE(expectRouted("doc", [&] { return manager->findChunkForDoc(doc); }));
                ASSERT_NO_FATAL_FAILURE(expectRouted("key", [&] { return manager->findIntersectingChunk(key); }));
            }
        }
    }
}

// Threads that route through a freshly loaded manager at once, one of them
// building its route table while the others wait for it, all find the
// chunk a scan of its chunks finds.
TEST_F(ChunkManagerTest, ThreadsRouteAtOnceThroughAFreshManager) {
    // The cuts 10 to 390 make 40 chunks, and neighbours alternate between s0 and s1.
    std::vector<int> points;
    for (int point = 10; point < 400; point += 10)
        points.push_back(point);
    std::vector<Shard> shards;
    for (size_t i = 0; i <= points.size(); ++i)
        shards.push_back(i % 2 == 0 ? _s0 : _s1);
    // Nothing may be routed through this manager before the threads start, because the first route
    // builds the table and the threads are meant to meet it unbuilt.
    const ChunkManagerPtr manager = loaded(layout(points, shards));
    const ChunkMap chunks = manager->getChunkMap();
    const auto holderOf = [&](const BSONObj& key) {
        for (const auto& entry : chunks) {
            if (entry.second->containsPoint(key))
                return entry.second.get();
        }
        // The cast gives this return the same pointer type as the one in the loop, which a lambda
        // with a deduced return type requires.
        return static_cast<const Chunk*>(nullptr);
    };
    constexpr int kThreads = 4;
    // Each thread counts in its own element and the vector is not resized meanwhile, so the
    // counters need no lock; they are read only after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The threads share out the values -5 to 409 by stepping four at a time: thread 0
            // takes -5, -1, 3, thread 1 takes -4, 0, 4. The span reaches below the first cut and
            // above the last.
            for (int a = -5 + t; a < 410; a += kThreads) {
                const BSONObj doc = BSONObjBuilder().append("x", t).append("a", a).obj();
                if (manager->findChunkForDoc(doc).get() != holderOf(keyOfA(a)))
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// Both ends of a range are inclusive. From 5 to 10 reaches s1 as well as s0, because 10 is the
// lower bound of the second chunk, while 12 to 15 stays inside it.
TEST_F(ChunkManagerTest, GetShardsForRange) {
    const ChunkManagerPtr manager = loaded(layout({10, 20}, {_s0, _s1, _s2}));
    const BSONObj maxKey = keyPattern().maxBound();
    struct Case {
        BSONObj min;
        BSONObj max;
        std::vector<std::string> shards;
    };
    const Case cases[] = {
        {keyOfA(5), keyOfA(10), {"s0", "s1"}},
        {keyOfA(12), keyOfA(15), {"s1"}},
        {keyOfA(25), maxKey, {"s2"}},
        {keyPattern().minBound(), maxKey, {"s0", "s1", "s2"}},
    };
    for (const Case& c : cases) {
        ShardSet shards;
        manager->getShardsForRange(shards, c.min, c.max);
        EXPECT_EQ(shardNames(shards), c.shards) << c.min.toString() << " " << c.max.toString();
    }
    ShardSet shards;
    // A range that starts at MaxKey lies at the last range's exclusive upper bound, so there is
    // nothing to begin with and the call refuses.
    const auto thrown = thrownException([&] { manager->getShardsForRange(shards, maxKey, maxKey); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13507);
    EXPECT_EQ(thrown->message, "no chunks found between bounds { a: MaxKey } and { a: MaxKey }");
}

// Chunks [MinKey, 10), [10, 20) and [20, MaxKey) lie on s0, s1 and s2, so each expected list shows
// directly which part of the key space a query was narrowed to.
TEST_F(ChunkManagerTest, GetShardsForQuery) {
    const ChunkManagerPtr manager = loaded(layout({10, 20}, {_s0, _s1, _s2}));
    struct Case {
        const char* query;
        std::vector<std::string> shards;
    };
    // A query that does not restrict a goes everywhere, and so does an $or with one such branch.
    // {a: {$lt: 10}} also reaches s1, because its bounds are used as an inclusive range that ends
    // at 10. The contradiction $gt 5 with $lt 3 matches no key, yet one shard must answer, and the
    // first range's is taken. A $within on loc does not narrow by itself, but a: 15 beside it
    // still picks s1.
    const Case cases[] = {
        {"{b: 5}", {"s0", "s1", "s2"}},
        {"{}", {"s0", "s1", "s2"}},
        {"{a: 5}", {"s0"}},
        {"{a: 5, b: 7}", {"s0"}},
        {"{a: {$in: [5, 15]}}", {"s0", "s1"}},
        {"{a: {$in: [25]}, b: {$gt: 1}}", {"s2"}},
        {"{a: {$gt: 5, $lt: 3}}", {"s0"}},
        {"{a: {$gte: 12, $lt: 25}}", {"s1", "s2"}},
        {"{a: {$lt: 10}}", {"s0", "s1"}},
        {"{$or: [{a: 5}, {a: 25}]}", {"s0", "s2"}},
        {"{$or: [{a: 5}, {b: 25}]}", {"s0", "s1", "s2"}},
        {"{loc: {$within: {$box: [[0, 0], [1, 1]]}}}", {"s0", "s1", "s2"}},
        {"{loc: {$within: {$box: [[0, 0], [1, 1]]}}, a: 15}", {"s1"}},
    };
    for (const Case& c : cases) {
        ShardSet shards;
        manager->getShardsForQuery(shards, fromjson(c.query));
        EXPECT_EQ(shardNames(shards), c.shards) << c.query;
    }
    for (const char* near : {"{loc: {$near: [0, 0]}}", "{loc: {$nearSphere: [0, 0]}}"}) {
        ShardSet shards;
        const auto thrown = thrownException([&] { manager->getShardsForQuery(shards, fromjson(near)); });
        ASSERT_TRUE(thrown) << near;
        EXPECT_EQ(thrown->code, 13501) << near;
        // The refusal comes before any shard is added, so the caller's set is unchanged.
        EXPECT_TRUE(shards.empty());
    }
}

TEST_F(ChunkManagerTest, RangeRoutingStopsOnceEveryShardIsFound) {
    // s0, s1, s0, s1: the whole key space is answered after two ranges.
    const ChunkManagerPtr manager = loaded(layout({10, 20, 30}, {_s0, _s1, _s0, _s1}));
    ShardSet shards;
    manager->getShardsForRange(shards, keyPattern().minBound(), keyPattern().maxBound());
    EXPECT_EQ(shardNames(shards), (std::vector<std::string>{"s0", "s1"}));
}

// A field of the key that the query leaves open runs from MinKey to MaxKey, so {a: 5} becomes one
// range over every b and not a single point.
TEST_F(ChunkManagerTest, CompoundKeyBoundsOfAnEquality) {
    const ShardKeyPattern key(fromjson("{a: 1, b: 1}"));
    const FieldRangeSet ranges(kManagerNs, fromjson("{a: 5}"), true, false);
    const BoundList bounds = key.boundList(ranges);
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_EQ(bounds[0].first.toString(), "{ a: 5, b: MinKey }");
    EXPECT_EQ(bounds[0].second.toString(), "{ a: 5, b: MaxKey }");
}

// With no ranges the code depends on the query. The contradictory one has no bounds and wants the
// first range's shard, of which there is none: 16068. {b: 1} becomes the range from MinKey to
// MaxKey, which finds nothing to start in: 13507.
TEST_F(ChunkManagerTest, EmptyManagerRoutesNowhere) {
    const ChunkManagerPtr manager = loaded({});
    ShardSet shards;
    EXPECT_EQ(manager->getVersion(_s0).toString(), ChunkVersion(0, 0, OID()).toString());
    auto thrown = thrownException([&] { manager->getShardsForQuery(shards, fromjson("{a: {$gt: 5, $lt: 3}}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16068);
    thrown = thrownException([&] { manager->getShardsForQuery(shards, fromjson("{b: 1}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13507);
}

// Compatibility is judged shard by shard: raising the chunk on s0 from 2|0 to 2|1 separates the
// managers for s0, while s1 stays at 1|0 in both and still agrees.
TEST_F(ChunkManagerTest, CompatibleWith) {
    const ShardKeyPattern key = keyPattern();
    const ChunkManagerPtr base = loaded({chunkDoc(key.minBound(), keyOfA(10), _s0, ChunkVersion(2, 0, kCollectionEpoch)),
                                         chunkDoc(keyOfA(10), key.maxBound(), _s1, ChunkVersion(1, 0, kCollectionEpoch))});
    const ChunkManagerPtr bumped = loaded({chunkDoc(key.minBound(), keyOfA(10), _s0, ChunkVersion(2, 1, kCollectionEpoch)),
                                           chunkDoc(keyOfA(10), key.maxBound(), _s1, ChunkVersion(1, 0, kCollectionEpoch))});
    const ChunkManagerPtr unsetEpoch = loaded({chunkDoc(key.minBound(), keyOfA(10), _s0, ChunkVersion(2, 1, OID())),
                                               chunkDoc(keyOfA(10), key.maxBound(), _s1, ChunkVersion(1, 0, OID()))});
    EXPECT_FALSE(base->compatibleWith(*bumped, _s0));
    EXPECT_TRUE(base->compatibleWith(*bumped, _s1));
    // The same 2|1 is compatible although one side's epoch is unset.
    EXPECT_TRUE(bumped->compatibleWith(*unsetEpoch, _s0));
    // An empty pointer is compatible with nothing, and passing one is allowed.
    EXPECT_FALSE(base->compatibleWith(ChunkManagerPtr(), _s0));
    EXPECT_TRUE(base->compatibleWith(bumped, _s1));

    // The chunks under comparison belong to this other manager, so the answer has to come from
    // bounds and shard and not from the chunk's identity.
    const ChunkManager other(kManagerNs, key, false);
    struct Case {
        BSONObj min;
        BSONObj max;
        Shard shard;
        bool compatible;
    };
    // Only the first case agrees in bounds and shard. The others differ in one thing each: the
    // shard, the upper bound, or the field name of the lower bound, where {b: 10} is not {a: 10}
    // although the values match.
    const Case cases[] = {
        {keyOfA(10), key.maxBound(), _s1, true},
        {keyOfA(10), key.maxBound(), _s0, false},
        {keyOfA(10), keyOfA(20), _s1, false},
        {fromjson("{b: 10}"), key.maxBound(), _s1, false},
    };
    for (const Case& c : cases) {
        const Chunk chunk(&other, c.min, c.max, c.shard, ChunkVersion(1, 0, kCollectionEpoch));
        EXPECT_EQ(base->compatibleWith(chunk), c.compatible) << chunk.toString();
    }
}

TEST_F(ChunkManagerTest, TextForm) {
    const ChunkManagerPtr manager = loaded(layout({10}, {_s0, _s1}));
    const std::string text = manager->toString();
    EXPECT_EQ(text.substr(0, text.find('\n')), "ChunkManager: test.foo key:{ a: 1 }");
    // Three line ends for the heading and two chunks: the last line is ended too. The tabs stand
    // one before each chunk.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 2);
    EXPECT_NE(text.find("\n\tns: test.foo, shard: s0:"), std::string::npos);
}

// --- split heuristics ---

TEST_F(ChunkManagerTest, EveryFifthStaleMinorForcesOneReload) {
    // Marks one to four only count. The fifth asks the catalog for the manager with both reload
    // flags set and puts the count back to 0, so four further marks cause no second request.
    const ChunkManagerPtr manager = newManager();
    for (int i = 0; i < 4; ++i)
        manager->noteStaleMinor();
    EXPECT_TRUE(_catalog->managerRequests().empty());
    manager->noteStaleMinor();
    ASSERT_EQ(_catalog->managerRequests().size(), 1u);
    EXPECT_EQ(_catalog->managerRequests()[0], std::make_tuple(std::string(kManagerNs), true, true));
    EXPECT_EQ(manager->heuristics().staleMarkCount(), 0);
    for (int i = 0; i < 4; ++i)
        manager->noteStaleMinor();
    EXPECT_EQ(_catalog->managerRequests().size(), 1u);
    EXPECT_EQ(manager->heuristics().tickets().available(), 5);
}

// --- chunk size and split points ---

class ChunkSizeTest : public ChunkManagerTest {
protected:
    // The maximum is a static of Chunk shared by all tests in the process, so it is put back even
    // when a test fails halfway.
    ~ChunkSizeTest() override {
        Chunk::MaxChunkSize.store(Chunk::kDefaultMaxChunkSize);
    }
};

TEST_F(ChunkSizeTest, SetMaxChunkSizeMB) {
    struct Case {
        int sizeMB;
        bool accepted;
        int bytesAfter;
    };
    // Accepted sizes here are 1 and 1024, refused ones 0, -3 and 1025. A megabyte is 1048576
    // bytes, so 1024 gives 1073741824, which still fits an int.
    const Case cases[] = {
        {0, false, Chunk::kDefaultMaxChunkSize},
        {-3, false, Chunk::kDefaultMaxChunkSize},
        {1025, false, Chunk::kDefaultMaxChunkSize},
        {1024, true, 1073741824},
        {1, true, 1048576},
    };
    for (const Case& c : cases) {
        // Set back before each case, so that a refused size shows as the untouched default and not
        // as the result of the case before.
        Chunk::MaxChunkSize.store(Chunk::kDefaultMaxChunkSize);
        EXPECT_EQ(Chunk::setMaxChunkSizeMB(c.sizeMB), c.accepted) << c.sizeMB;
        EXPECT_EQ(Chunk::MaxChunkSize.load(), c.bytesAfter) << c.sizeMB;
    }
}

TEST_F(ChunkSizeTest, RefreshMaxChunkSize) {
    struct Case {
        const char* setting;
        int bytesAfter;
        const char* logged;
    };
    // The default is 64 MB. A value of 64.9 is cut to 64, text or a missing value reads as 0 and
    // is warned about, and 4294967304, which is 2^32 + 8, comes out as 8. For -5 the change is
    // logged although the maximum then stays at the default.
    const Case cases[] = {
        {"{}", Chunk::kDefaultMaxChunkSize, nullptr},
        {"{_id: 'chunksize', value: 64.9}", 64 << 20, nullptr},
        {"{_id: 'chunksize', value: 32}", 32 << 20, "MaxChunkSize changing from 64MB to 32MB"},
        {"{_id: 'chunksize', value: '64'}", Chunk::kDefaultMaxChunkSize, "warning: invalid chunksize (0) ignored"},
        {"{_id: 'chunksize'}", Chunk::kDefaultMaxChunkSize, "warning: invalid chunksize (0) ignored"},
        {"{_id: 'chunksize', value: 2000}", Chunk::kDefaultMaxChunkSize, "invalid MaxChunkSize: 2000"},
        {"{_id: 'chunksize', value: -5}", Chunk::kDefaultMaxChunkSize, "MaxChunkSize changing from 64MB to -5MB"},
        {"{_id: 'chunksize', value: {$numberLong: '4294967304'}}", 8 << 20, nullptr},
    };
    for (const Case& c : cases) {
        Chunk::MaxChunkSize.store(Chunk::kDefaultMaxChunkSize);
        _catalog->setChunkSize(fromjson(c.setting));
        LogCapture logs;
        Chunk::refreshMaxChunkSize();
        EXPECT_EQ(Chunk::MaxChunkSize.load(), c.bytesAfter) << c.setting;
        // A null here means that the case does not check the log, not that nothing was logged.
        if (c.logged) {
            EXPECT_EQ(logs.count(c.logged), 1) << c.setting;
        }
    }
}

TEST_F(ChunkSizeTest, RequestSplitPoints) {
    const ChunkManager manager(kManagerNs, keyPattern(), false);
    const Chunk chunk(&manager, keyPattern().minBound(), keyPattern().maxBound(), _s0, ChunkVersion(1, 0, kCollectionEpoch));
    struct Case {
        const char* reply;
        std::vector<std::string> points;
        int code;  // 0: answered
    };
    // The points are passed on in the order of the reply, 5 before 1. A splitKeys that is not an
    // array, or is absent, gives no points and no error; only a reply with ok 0 throws.
    const Case cases[] = {
        {"{ok: 1, splitKeys: [{a: 5}, {a: 1}]}", {"{ a: 5 }", "{ a: 1 }"}, 0},
        {"{ok: 1, splitKeys: 7}", {}, 0},
        {"{ok: 1}", {}, 0},
        {"{ok: 0, errmsg: 'no'}", {}, 13345},
    };
    for (const Case& c : cases) {
        _primary.setCommandReply(c.reply);
        // The vector starts with one point to show that answers are appended behind what the
        // caller already has; the loop below therefore reads from index 1.
        std::vector<BSONObj> points = {keyOfA(-1)};
        const auto thrown = thrownException([&] { chunk.requestSplitPoints(points, 1024, 0, 0); });
        EXPECT_EQ(thrown ? thrown->code : 0, c.code) << c.reply;
        if (thrown) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the message open.
            EXPECT_EQ(thrown->message.rfind("splitVector command failed: ", 0), 0u) << thrown->message;
            continue;
        }
        std::vector<std::string> got;
        for (size_t i = 1; i < points.size(); ++i)
            got.push_back(points[i].toString());
        EXPECT_EQ(got, c.points) << c.reply;
    }
}

}  // namespace
}  // namespace telvo
