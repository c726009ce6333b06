/*
 * Runs the loader against a small config server on loopback whose entries, chunks and outages each
 * test sets, and compares the resulting status, versions and chunks with expected ones. The
 * fixture owns that server, and its load() goes through the real connection and query path, so the
 * server's record of chunk queries shows whether a load was full or incremental. One test uses
 * generated layouts and takes the full load as the measure for the incremental one. The
 * pending-range test needs no server and builds its metadata directly.
 */
#include "telvo/s/shard/metadata_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace metadata_loader_test {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;

// The expected messages spell this name out as test.foo, so the two must change together.
const std::string kNs = "test.foo";
const OID kLoaderEpoch("0123456789abcdef01234567");
const OID kOtherEpoch("89abcdef0123456789abcdef");

// A config server on loopback over config.collections and config.chunks as
// a real one answers the loader: an entry by its "_id"; the chunks of a
// namespace whose "lastmod" is at or above the asked Timestamp, in
// ascending "lastmod" order. It may be told to drop every connection, or
// only those that ask for chunks.
class ConfigCatalogServer {
public:
    // Requests are answered by answer(), which reads the fields below under the mutex; the setters
    // and the query record take the same mutex, so a test can change the catalog between loads.
    ConfigCatalogServer() : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    void setEntries(std::vector<BSONObj> entries) {
        std::lock_guard<std::mutex> lk(_mutex);
        _entries = std::move(entries);
    }
    void setChunks(std::vector<BSONObj> chunks) {
        std::lock_guard<std::mutex> lk(_mutex);
        _chunks = std::move(chunks);
    }
    void setDown(bool down) {
        std::lock_guard<std::mutex> lk(_mutex);
        _down = down;
    }
    // Leaves entry queries working, so that a load gets past the collection entry and fails only
    // when it asks for chunks.
    void setChunksDown(bool down) {
        std::lock_guard<std::mutex> lk(_mutex);
        _chunksDown = down;
    }
    // Each chunk query's "lastmod" lower bound.
    std::vector<unsigned long long> chunkQueriesFrom() const {
        // Hands out a copy made under the lock, so the caller can inspect it while the server goes
        // on recording.
        std::lock_guard<std::mutex> lk(_mutex);
        return _chunkQueriesFrom;
    }
    ConnectionString address() const {
        return ConnectionString(_server.hostAndPort());
    }

private:
    // A query may arrive bare or wrapped in a "query" field beside options such as a sort order;
    // both forms are reduced to the plain filter.
    static BSONObj filterOf(const BSONObj& query) {
        if (query.getField("query").type() == Object)
            return query.getObjectField("query");
        return query;
    }

    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer a;
        const bool chunkQuery = asked.ns == ChunkType::ConfigNS;
        // Comes before any recording, so a chunk query that is cut off does not appear in
        // _chunkQueriesFrom.
        if (_down || (chunkQuery && _chunksDown)) {
            a.close = true;
            return a;
        }
        const BSONObj filter = filterOf(asked.query);
        std::vector<BSONObj> found;
        if (asked.ns == CollectionType::ConfigNS) {
            // The false leaves field names out of the comparison; only the two "_id" values count.
            for (const BSONObj& entry : _entries)
                if (entry.getField("_id").woCompare(filter.getField("_id"), false) == 0)
                    found.push_back(entry);
        } else if (chunkQuery) {
            // The bound is read as one 64-bit number through date() so that it can be compared
            // with ChunkVersion::combined(). A full load asks from 0.
            const unsigned long long from = filter.getObjectField("lastmod").getField("$gte").date().millis;
            _chunkQueriesFrom.push_back(from);
            for (const BSONObj& chunk : _chunks) {
                // The bound is inclusive: a query from 1|1 returns a chunk at 1|1 as well as one
                // at 1|2. The incremental load depends on this to tell an unchanged collection
                // from one without chunks.
                if (chunk.getField("ns").str() == filter.getField("ns").str() &&
                    ChunkVersion::fromBSON(chunk, "lastmod").combined() >= from)
                    found.push_back(chunk);
            }
            // Sorting here lets tests list chunks in the order of their keys. Chunks of equal
            // version keep the order given to setChunks.
            std::stable_sort(found.begin(), found.end(), [](const BSONObj& x, const BSONObj& y) {
                return ChunkVersion::fromBSON(x, "lastmod").combined() <
                       ChunkVersion::fromBSON(y, "lastmod").combined();
            });
        } else {
            // Whatever asks for neither catalog collection gets a plain ok reply, so that commands
            // the client sends on its own do not fail the load.
            a.replies.push_back(client_test::commandReply("{ok: 1, ismaster: true}"));
            return a;
        }
        // With nothing found the reply simply holds no documents, which the loader sees as a
        // missing entry or as zero chunks.
        a.replies.push_back(client_test::replyFrame(found));
        return a;
    }

    mutable std::mutex _mutex;
    std::vector<BSONObj> _entries;
    std::vector<BSONObj> _chunks;
    std::vector<unsigned long long> _chunkQueriesFrom;
    bool _down = false;
    bool _chunksDown = false;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the data that answer() uses exist before the server starts and outlive it.
    LoopbackTestServer _server;
};

// An entry with a key pattern and no primary, which sends the loader on to the chunks. Passing
// another epoch makes the collection look dropped and created again.
BSONObj shardedEntry(const OID& epoch = kLoaderEpoch) {
    CollectionType entry;
    entry.setNs(kNs);
    entry.setKeyPattern(fromjson("{a: 1}"));
    entry.setUpdatedAt(Date_t(1000));
    entry.setEpoch(epoch);
    return entry.toBSON();
}

// The epoch travels inside version, so a case can mix chunks of different epochs under one
// namespace.
BSONObj chunkDoc(const BSONObj& min, const BSONObj& max, const std::string& shard, const ChunkVersion& version) {
    ChunkType chunk;
    chunk.setNs(kNs);
    chunk.setMin(min);
    chunk.setMax(max);
    chunk.setVersion(version);
    chunk.setShard(shard);
    return chunk.toBSON();
}

class MetadataLoaderTest : public ::testing::Test {
protected:
    // The pool is shared by the whole process. This body runs before _config is destroyed, so
    // pooled connections to this test's server are dropped while it is still up and none is left
    // for the next test.
    ~MetadataLoaderTest() override {
        ScopedDbConnection::clearGlobalPool();
    }

    // Makes a new loader for each call; whatever is carried from one load to the next comes in
    // through old alone.
    Status load(const CollectionMetadata* old, CollectionMetadata* metadata, const std::string& shard = "s0") {
        return MetadataLoader(_config.address()).loadCollectionMetadata(kNs, shard, old, metadata);
    }

    ConfigCatalogServer _config;
};

TEST_F(MetadataLoaderTest, TheCollectionEntryDecidesWhetherChunksAreLoaded) {
    CollectionType unsharded;
    unsharded.setNs(kNs);
    unsharded.setPrimary("s0");
    unsharded.setUpdatedAt(Date_t(1000));
    unsharded.setEpoch(kLoaderEpoch);
    // Copied before its primary is changed, so the two entries differ in nothing but the primary:
    // s0, the shard that load() uses by default, against s9.
    CollectionType elsewhere = unsharded;
    elsewhere.setPrimary("s9");
    CollectionType dropped;
    dropped.setNs(kNs);
    dropped.setDropped(true);
    dropped.setUpdatedAt(Date_t(1000));
    dropped.setEpoch(kLoaderEpoch);

    struct Case {
        std::string name;
        std::vector<BSONObj> entries;
        ErrorCode::Error code;
        std::string reason;  // a prefix for FailedToParse
    };
    // Each of these entries must stop the load before any chunk is asked for. The parse failures
    // end in the parser's own text, so their expected reasons stop at the fixed part.
    const std::vector<Case> cases = {
        {"no entry", {}, ErrorCode::NamespaceNotFound, "could not load metadata, collection test.foo not found"},
        {"another collection's entry", {fromjson("{_id: 'test.bar', primary: 's0'}")}, ErrorCode::NamespaceNotFound,
         "could not load metadata, collection test.foo not found"},
        {"a key of the wrong type", {fromjson("{_id: 'test.foo', key: 5, lastmod: new Date(1), lastmodEpoch: "
                                              "ObjectId('0123456789abcdef01234567')}")},
         ErrorCode::FailedToParse, "could not parse metadata for collection test.foo :: caused by :: "},
        {"neither key nor primary", {fromjson("{_id: 'test.foo', lastmod: new Date(1), lastmodEpoch: "
                                              "ObjectId('0123456789abcdef01234567')}")},
         ErrorCode::FailedToParse, "could not parse metadata for collection test.foo :: caused by :: "},
        {"dropped", {dropped.toBSON()}, ErrorCode::NamespaceNotFound,
         "could not load metadata, collection test.foo was dropped"},
        {"unsharded elsewhere", {elsewhere.toBSON()}, ErrorCode::RemoteChangeDetected,
         "collection test.foo does not have a shard key and primary s9 does not match this shard s0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _config.setEntries(c.entries);
        // A new capture for each case keeps the count below from including the warnings of earlier
        // cases.
        unittest::LogCapture logs;
        CollectionMetadata metadata;
        const Status status = load(nullptr, &metadata);
        EXPECT_EQ(c.code, status.code()) << status.toString();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(0u, status.reason().rfind(c.reason, 0)) << status.reason();
        // The reason must be logged word for word and only once.
        EXPECT_EQ(1, logs.count(status.reason()));
    }
    EXPECT_TRUE(_config.chunkQueriesFrom().empty());

    // With the primary on this shard the same kind of entry loads well. The shard then owns every
    // key, 3 for instance, without holding a single chunk, and the chunk collection is still not
    // queried.
    _config.setEntries({unsharded.toBSON()});
    CollectionMetadata metadata;
    ASSERT_TRUE(load(nullptr, &metadata).isOK());
    EXPECT_TRUE(metadata.getKeyPattern().isEmpty());
    EXPECT_EQ(ChunkVersion(1, 0, kLoaderEpoch).toString(), metadata.getShardVersion().toString());
    EXPECT_EQ(ChunkVersion(1, 0, kLoaderEpoch).toString(), metadata.getCollVersion().toString());
    EXPECT_EQ(0u, metadata.getNumChunks());
    EXPECT_TRUE(metadata.keyBelongsToMe(keyA(3)));
    EXPECT_TRUE(_config.chunkQueriesFrom().empty());
}

TEST_F(MetadataLoaderTest, AFullLoadKeepsThisShardsChunksAndBothHighestVersions) {
    _config.setEntries({shardedEntry()});
    // The versions are deliberately not in key order. The highest of s0's chunks, 2|3, must become
    // the shard version, and the highest of all, 4|1 on s1, the collection version; the malformed
    // document at 9|9 must raise neither.
    _config.setChunks({
        chunkDoc(minKeyA(), keyA(0), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
        chunkDoc(keyA(0), keyA(10), "s0", ChunkVersion(2, 3, kLoaderEpoch)),
        chunkDoc(keyA(10), keyA(20), "s1", ChunkVersion(4, 1, kLoaderEpoch)),
        chunkDoc(keyA(20), maxKeyA(), "s0", ChunkVersion(2, 1, kLoaderEpoch)),
        // Skipped with a warning: its bounds are no documents.
        fromjson("{ns: 'test.foo', min: 1, max: 2, shard: 's0', lastmod: Timestamp(9, 9), "
                 "lastmodEpoch: ObjectId('0123456789abcdef01234567')}"),
    });
    unittest::LogCapture logs;
    CollectionMetadata metadata;
    ASSERT_TRUE(load(nullptr, &metadata).isOK());
    EXPECT_EQ(1, logs.count("got invalid chunk document"));
    EXPECT_EQ(formatRangeList({{minKeyA(), keyA(0)}, {keyA(0), keyA(10)}, {keyA(20), maxKeyA()}}),
              formatRangeList(CollectionMetadataFiller::chunksOf(metadata)));
    // Adjacent chunks join into one run: (min, 0) and (0, 10) become (min, 10), while the hole
    // that s1's chunk leaves from 10 to 20 keeps the last one separate.
    EXPECT_EQ(formatRangeList({{minKeyA(), keyA(10)}, {keyA(20), maxKeyA()}}),
              formatRangeList(CollectionMetadataFiller::runsOf(metadata)));
    EXPECT_EQ(ChunkVersion(2, 3, kLoaderEpoch).toString(), metadata.getShardVersion().toString());
    EXPECT_EQ(ChunkVersion(4, 1, kLoaderEpoch).toString(), metadata.getCollVersion().toString());
    // One query from version 0 is the mark of a full load.
    EXPECT_EQ(std::vector<unsigned long long>{0}, _config.chunkQueriesFrom());
    EXPECT_FALSE(metadata.keyBelongsToMe(keyA(15)));
    EXPECT_TRUE(metadata.keyBelongsToMe(keyA(25)));
}

TEST_F(MetadataLoaderTest, ChunkLoadFailuresNameTheCollectionAndThePreviousVersion) {
    _config.setEntries({shardedEntry()});
    const std::string epochText = kLoaderEpoch.toString();
    struct Case {
        std::string name;
        std::vector<BSONObj> chunks;
        ErrorCode::Error code;
        std::string reason;
    };
    // The version in each reason shows how far the tracker got. The chunk of another epoch is
    // refused after 1|0 was applied, so 1|0 is reported. The overlapping and the inverted chunks
    // are both applied, hence 1|1, and only the loader's check of the finished map rejects them:
    // 10 lies above 5, and 20 above 10.
    const std::vector<Case> cases = {
        {"no chunks", {}, ErrorCode::NamespaceNotFound,
         "no chunks found when reloading test.foo, previous version was 0|0||" + epochText + ", this is a drop"},
        {"a chunk of another epoch",
         {chunkDoc(minKeyA(), keyA(0), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
          chunkDoc(keyA(0), maxKeyA(), "s1", ChunkVersion(1, 1, kOtherEpoch))},
         ErrorCode::RemoteChangeDetected,
         "invalid chunks found when reloading test.foo, previous version was 1|0||" + epochText +
             ", this should be rare"},
        {"a chunk at version 0|0",
         {chunkDoc(minKeyA(), maxKeyA(), "s0", ChunkVersion(0, 0, kLoaderEpoch))},
         ErrorCode::RemoteChangeDetected,
         "invalid chunks found when reloading test.foo, previous version was 0|0||" + epochText +
             ", this should be rare"},
        {"overlapping chunks of this shard",
         {chunkDoc(minKeyA(), keyA(10), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
          chunkDoc(keyA(5), maxKeyA(), "s0", ChunkVersion(1, 1, kLoaderEpoch))},
         ErrorCode::RemoteChangeDetected,
         "invalid chunks found when reloading test.foo, previous version was 1|1||" + epochText +
             ", this should be rare"},
        // An inverted chunk overlaps nothing to the diff tracker; it would
        // hide the keys of the chunk it lies in.
        {"an inverted chunk",
         {chunkDoc(minKeyA(), maxKeyA(), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
          chunkDoc(keyA(20), keyA(10), "s0", ChunkVersion(1, 1, kLoaderEpoch))},
         ErrorCode::RemoteChangeDetected,
         "invalid chunks found when reloading test.foo, previous version was 1|1||" + epochText +
             ", this should be rare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _config.setChunks(c.chunks);
        CollectionMetadata metadata;
        const Status status = load(nullptr, &metadata);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        // The versions and chunks applied before the failure must be gone again, the epoch
        // included.
        EXPECT_EQ(0u, metadata.getNumChunks());
        EXPECT_FALSE(metadata.getCollVersion().isSet());
    }
}

TEST_F(MetadataLoaderTest, AnUnreachableConfigServerIsHostUnreachable) {
    _config.setEntries({shardedEntry()});
    _config.setChunks({chunkDoc(minKeyA(), maxKeyA(), "s0", ChunkVersion(1, 0, kLoaderEpoch))});
    // With every connection dropped, the load already fails at the collection entry.
    _config.setDown(true);
    CollectionMetadata first;
    Status status = load(nullptr, &first);
    EXPECT_EQ(ErrorCode::HostUnreachable, status.code());
    EXPECT_EQ(0u, status.reason().rfind("could not query collection metadata :: caused by :: ", 0)) << status.reason();

    _config.setDown(false);
    _config.setChunksDown(true);
    // Drops the connections pooled during the first attempt, so that the second load opens a new
    // one to the server that is now answering.
    ScopedDbConnection::clearGlobalPool();
    CollectionMetadata second;
    status = load(nullptr, &second);
    EXPECT_EQ(ErrorCode::HostUnreachable, status.code());
    // A connection closed during the query may show up as a missing cursor or as an exception, so
    // either message is accepted; the code is the same.
    EXPECT_TRUE(status.reason() == "problem opening chunk metadata cursor" ||
                status.reason().rfind("problem querying chunks metadata :: caused by :: ", 0) == 0)
        << status.reason();
    EXPECT_EQ(0u, second.getNumChunks());
}

TEST_F(MetadataLoaderTest, AnIncrementalLoadReadsOnlyChangedChunksAndANewEpochReloadsAll) {
    _config.setEntries({shardedEntry()});
    std::vector<BSONObj> chunks = {chunkDoc(minKeyA(), keyA(0), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
                                   chunkDoc(keyA(0), maxKeyA(), "s1", ChunkVersion(1, 1, kLoaderEpoch))};
    _config.setChunks(chunks);
    CollectionMetadata first;
    ASSERT_TRUE(load(nullptr, &first).isOK());

    // s1's chunk splits; the query starts at the collection version.
    chunks[1] = chunkDoc(keyA(0), keyA(50), "s1", ChunkVersion(1, 2, kLoaderEpoch));
    // The server now holds versions 1|0, 1|2 and 1|3. The first load stopped at 1|1, so the query
    // returns the two halves of the split but not s0's chunk.
    chunks.push_back(chunkDoc(keyA(50), maxKeyA(), "s1", ChunkVersion(1, 3, kLoaderEpoch)));
    _config.setChunks(chunks);
    CollectionMetadata second;
    ASSERT_TRUE(load(&first, &second).isOK());
    EXPECT_EQ(ChunkVersion(1, 1, kLoaderEpoch).combined(), _config.chunkQueriesFrom().back());
    EXPECT_EQ(ChunkVersion(1, 3, kLoaderEpoch).toString(), second.getCollVersion().toString());
    // None of s0's chunks changed, so its version must come over from the old metadata while the
    // collection version moves on to 1|3.
    EXPECT_EQ(ChunkVersion(1, 0, kLoaderEpoch).toString(), second.getShardVersion().toString());

    // Nothing at or above the collection version: the collection was dropped
    // under us.
    _config.setChunks({});
    CollectionMetadata gone;
    const Status status = load(&second, &gone);
    EXPECT_EQ(ErrorCode::RemoteChangeDetected, status.code());
    // Unlike the same case in a full load, the code is not NamespaceNotFound and the reason lacks
    // the "this is a drop" ending.
    EXPECT_EQ("no chunks found when reloading test.foo, previous version was 1|3||" + kLoaderEpoch.toString(),
              status.reason());

    // The collection comes back under a new epoch: a full load.
    _config.setEntries({shardedEntry(kOtherEpoch)});
    // The new chunk's 1|0 is below the old collection version 1|3. A query starting there would
    // miss it, which is why another epoch has to begin again at zero.
    _config.setChunks({chunkDoc(minKeyA(), maxKeyA(), "s0", ChunkVersion(1, 0, kOtherEpoch))});
    unittest::LogCapture logs;
    CollectionMetadata reborn;
    ASSERT_TRUE(load(&second, &reborn).isOK());
    EXPECT_EQ(1, logs.count("reloading collection metadata for test.foo with new epoch " + kOtherEpoch.toString() +
                            ", the current epoch is " + kLoaderEpoch.toString()));
    EXPECT_EQ(0u, _config.chunkQueriesFrom().back());
    EXPECT_EQ(ChunkVersion(1, 0, kOtherEpoch).toString(), reborn.getShardVersion().toString());
    EXPECT_EQ(1u, reborn.getNumChunks());
}

// The plain road is the full load: after every change of the layout, an
// incremental load on top of the previous metadata must give the same
// metadata as a full load, for each of the three shards.
TEST_F(MetadataLoaderTest, AnIncrementalLoadEqualsAFullLoadOverGeneratedLayouts) {
    _config.setEntries({shardedEntry()});
    // The fixed seed gives the same numbers on every run, so a failure can be repeated from the
    // cluster, step and shard in its trace.
    std::mt19937 random(20261217);
    for (int cluster = 0; cluster < 6; ++cluster) {
        sharding_test::GeneratedChunkLayout layout(kNs, kLoaderEpoch, random);
        // Starts empty for each cluster, so step 0 has only full loads. The 24 steps after it
        // compare both roads for three shards, 432 comparisons over the six clusters.
        std::map<std::string, std::unique_ptr<CollectionMetadata>> previous;
        for (int step = 0; step < 25; ++step) {
            _config.setChunks(layout.documents());
            for (const std::string shard : {"s0", "s1", "s2"}) {
                SCOPED_TRACE("cluster " + std::to_string(cluster) + " step " + std::to_string(step) + " " + shard);
                auto full = std::make_unique<CollectionMetadata>();
                ASSERT_TRUE(load(nullptr, full.get(), shard).isOK());
                if (previous[shard]) {
                    CollectionMetadata incremental;
                    ASSERT_TRUE(load(previous[shard].get(), &incremental, shard).isOK());
                    // The text forms are compared because they cover versions and chunks at once
                    // and show the difference when the test fails.
                    ASSERT_EQ(full->toBSON().toString(), incremental.toBSON().toString());
                    ASSERT_EQ(full->toString(), incremental.toString());
                }
                // The next incremental load builds on a full load rather than on the last
                // incremental one, so an error cannot build up over several steps and is reported
                // at the step that caused it.
                previous[shard] = std::move(full);
            }
            layout.change();
        }
    }
}

// A shard that gave its last chunk away owns nothing: its shard version is
// zero whichever road loaded it.
TEST_F(MetadataLoaderTest, AShardThatLostItsLastChunkHasTheZeroShardVersionAfterAnIncrementalLoad) {
    _config.setEntries({shardedEntry()});
    _config.setChunks({chunkDoc(minKeyA(), keyA(0), "s0", ChunkVersion(1, 0, kLoaderEpoch)),
                       chunkDoc(keyA(0), maxKeyA(), "s1", ChunkVersion(1, 1, kLoaderEpoch))});
    CollectionMetadata before;
    ASSERT_TRUE(load(nullptr, &before).isOK());
    // The chunk moves to s1 at 2|0. The incremental load asks from 1|1, finds it, and must take it
    // out of s0's map, which leaves that map empty.
    _config.setChunks({chunkDoc(minKeyA(), keyA(0), "s1", ChunkVersion(2, 0, kLoaderEpoch)),
                       chunkDoc(keyA(0), maxKeyA(), "s1", ChunkVersion(1, 1, kLoaderEpoch))});
    CollectionMetadata incremental;
    ASSERT_TRUE(load(&before, &incremental).isOK());
    CollectionMetadata full;
    ASSERT_TRUE(load(nullptr, &full).isOK());
    EXPECT_EQ(0u, incremental.getNumChunks());
    // The epoch stays in the zero version. Without the special case for an empty map, s0 would
    // still report the version of a chunk it no longer has.
    EXPECT_EQ(ChunkVersion(0, 0, kLoaderEpoch).toString(), incremental.getShardVersion().toString());
    EXPECT_EQ(full.toBSON().toString(), incremental.toBSON().toString());
}

TEST(MetadataLoaderPendingTest, PendingRangesCarryOverUnlessTheLoadedChunksHoldThem) {
    // An empty address is enough, since carryPendingRanges only compares the two instances and
    // opens no connection.
    const MetadataLoader loader{ConnectionString()};
    const BSONObj key = fromjson("{a: 1}");
    auto ranges = [](const std::vector<std::pair<int, int>>& bounds) {
        RangeList list;
        for (const auto& [min, max] : bounds)
            list.emplace_back(keyA(min), keyA(max));
        return list;
    };
    const ChunkVersion v5(5, 0, kLoaderEpoch);
    // The current metadata owns [0, 10) at 5|0 and waits for three ranges; the loads below are
    // judged against that version.
    const auto after =
        CollectionMetadataFiller::make(key, ranges({{0, 10}}), ranges({{10, 20}, {30, 40}, {50, 60}}), v5, v5);

    // [10, 20) arrived as a chunk; [30, 40) and [50, 60) are still on their way.
    auto remote = CollectionMetadataFiller::make(key, ranges({{0, 10}, {10, 20}}), {}, ChunkVersion(6, 0, kLoaderEpoch),
                                                 ChunkVersion(6, 0, kLoaderEpoch));
    ASSERT_TRUE(loader.carryPendingRanges(after.get(), remote.get()).isOK());
    // [10, 20) must be gone because the loaded chunks hold it exactly. The other two overlap
    // nothing and stay, so key 35 is still pending.
    EXPECT_EQ(formatRangeList(ranges({{30, 40}, {50, 60}})),
              formatRangeList(CollectionMetadataFiller::pendingOf(*remote)));
    EXPECT_TRUE(remote->keyIsPending(keyA(35)));

    // A pending range that loaded chunks hold only in part.
    auto partly = CollectionMetadataFiller::make(key, ranges({{0, 10}, {10, 15}, {35, 38}}), {},
                                                 ChunkVersion(6, 0, kLoaderEpoch), ChunkVersion(6, 0, kLoaderEpoch));
    const Status status = loader.carryPendingRanges(after.get(), partly.get());
    EXPECT_EQ(ErrorCode::RemoteChangeDetected, status.code());
    EXPECT_EQ("the remote metadata changed unexpectedly, pending range [{ a: 10 }, { a: 20 }) does not exactly "
              "overlap loaded chunks [{ a: 10 }, { a: 15 })",
              status.reason());

    // Nothing is carried to an older or another epoch's load, nor from or to none.
    struct Case {
        std::string name;
        ChunkVersion remoteVersion;
    };
    // 4|9 is below 5|0 because the major number decides first. 6|0 would be new enough, but its
    // epoch differs. Both calls succeed and leave the pending map empty.
    for (const Case& c : std::vector<Case>{{"older", ChunkVersion(4, 9, kLoaderEpoch)},
                                           {"another epoch", ChunkVersion(6, 0, kOtherEpoch)}}) {
        SCOPED_TRACE(c.name);
        auto other = CollectionMetadataFiller::make(key, ranges({{0, 10}}), {}, c.remoteVersion, c.remoteVersion);
        EXPECT_TRUE(loader.carryPendingRanges(after.get(), other.get()).isOK());
        EXPECT_TRUE(CollectionMetadataFiller::pendingOf(*other).empty());
    }
    // A null on either side means there is nothing to carry, which counts as success rather than
    // an error.
    EXPECT_TRUE(loader.carryPendingRanges(nullptr, remote.get()).isOK());
    EXPECT_TRUE(loader.carryPendingRanges(after.get(), nullptr).isOK());
}

}  // namespace metadata_loader_test
}  // namespace telvo
