// End-to-end test of the whole cluster: three test servers play the config
// servers and two play shards (--shardsvr); the test plays the router in
// process, its catalog on the three config servers, its shard connections
// versioned with setShardVersion. A collection sharded on {k: 1} in two
// first chunks, one per shard, takes 200,000 documents through the cluster
// write path with auto-split on and a chunk size of 1 MB, so that both
// shards end with several chunks. Then a chunk of each shard moves to the
// other shard and back while eight clients insert, update and delete
// through the same path, each keeping the states its writes may have left
// its documents in. At the end a sorted query through the router returns
// every acknowledged document once, as last acknowledged, and nothing else,
// as the plain road (each shard read directly) does; each shard holds only
// the documents of the chunks the config servers give it; and the config
// servers' hashes of the central catalog collections agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/cluster_write/cluster_write.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/parallel.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/catalog/types/type_settings.h"
#include "telvo/tools/granted_locks_test_support.h"
#include "telvo/tools/router_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::TestCluster;
using unittest::waitUntil;
using unittest::waitUntilPaced;

constexpr std::size_t kClusterConfigServers = 3;
constexpr std::size_t kShard0 = 3;
constexpr std::size_t kShard1 = 4;
constexpr char kDb[] = "cluster";
constexpr char kNs[] = "cluster.items";
constexpr int kDocuments = 200000;
constexpr int kBatchSize = 1000;
constexpr int kClients = 8;
// Loaders of the bulk load; each client's documents have one loader.
constexpr int kLoaders = kClients / 2;
constexpr int kClientInsertBatch = 10;
// The first chunks: k below this on the first shard, the rest on the second.
constexpr int kFirstSplit = 1 << 30;
constexpr int kChunkSizeMB = 1;
// The keys lie in [0, 2^31); a moved chunk spans a 128th of them.
constexpr long long kKeySpace = 1LL << 31;
constexpr long long kMovedWidth = kKeySpace / 128;
constexpr long long kMoveMaxChunkBytes = 64LL * 1024 * 1024;
// Writes of the clients between two moves, so that every move meets them.
constexpr int kWritesBetweenMoves = 200;
// A step that the sanitizers slow down many times over.
constexpr std::chrono::milliseconds kStepWait = 120s;

BSONObj keyPattern() {
    return BSONObjBuilder().append("k", 1).obj();
}
BSONObj sortOrder() {
    return BSONObjBuilder().append("k", 1).append("_id", 1).obj();
}
// The shard key of document id: the ids scattered over [0, 2^31), so that
// every chunk takes writes.
int keyOf(int id) {
    return static_cast<int>((static_cast<std::uint32_t>(id) * 2654435761u) >> 1);
}
BSONObj document(int id, int v) {
    return BSONObjBuilder().append("_id", id).append("k", keyOf(id)).append("v", v).obj();
}
BSONObj byIdAndKey(int id) {
    return BSONObjBuilder().append("_id", id).append("k", keyOf(id)).obj();
}

// The states the writes of one client may have left each of its documents
// in, by _id: one once an acknowledged write fixed it, several while writes
// that failed may or may not have been applied. A state is the document, or
// none for a document that is not there; an id never written is not there.
// Used by one thread at a time.
class DocumentLedger {
public:
    using State = std::optional<BSONObj>;

    // A write acknowledged as having found the document (matched) or not,
    // which left it in state. An acknowledgement no recorded state allows
    // is a fault.
    void acknowledged(int id, bool matched, State state) {
        std::vector<State>& states = statesOf(id);
        const bool allowed = std::any_of(states.begin(), states.end(),
                                         [&](const State& s) { return s.has_value() == matched; });
        if (!allowed)
            _faults += "\n  document " + std::to_string(id) + (matched ? " matched" : " not matched") +
                " by an acknowledged write, against the ledger";
        states.assign(1, owned(state));
        ++_acknowledged;
    }
    // A write that failed with an error: it may have left state.
    void unacknowledged(int id, State state) {
        statesOf(id).push_back(owned(state));
        ++_unacknowledged;
    }

    long long acknowledgedWrites() const {
        return _acknowledged;
    }
    long long unacknowledgedWrites() const {
        return _unacknowledged;
    }
    const std::string& faults() const {
        return _faults;
    }

    // Checks found, the documents of this ledger's ids that the cluster
    // returns (each id at most once, a repeat already left out), against
    // the ledger: each one in a state its writes allow, and each document
    // that must be there found. Appends every disagreement to *faults.
    void check(const std::map<int, BSONObj>& found, std::string* faults) const {
        for (const auto& [id, states] : _states) {
            const auto it = found.find(id);
            if (it == found.end()) {
                if (std::none_of(states.begin(), states.end(), [](const State& s) { return !s; }))
                    *faults += "\n  missing: " + states.front()->toString();
                continue;
            }
            if (std::none_of(states.begin(), states.end(),
                             [&](const State& s) { return s && s->binaryEqual(it->second); }))
                *faults += "\n  " + it->second.toString() + " is not as acknowledged: " +
                    (states.size() == 1 && states.front() ? states.front()->toString() : std::string("gone"));
        }
        for (const auto& [id, doc] : found) {
            if (!_states.count(id))
                *faults += "\n  never written: " + doc.toString();
        }
    }
private:
    std::vector<State>& statesOf(int id) {
        auto [it, added] = _states.try_emplace(id);
        if (added)
            it->second.push_back(std::nullopt);
        return it->second;
    }
    static State owned(const State& state) {
        return state ? State(state->getOwned()) : std::nullopt;
    }

    std::map<int, std::vector<State>> _states;
    long long _acknowledged = 0;
    long long _unacknowledged = 0;
    std::string _faults;
};

// What one cluster write acknowledged: for each of its writes whether it
// failed (its outcome unknown), and the reply's count.
struct WriteOutcome {
    std::vector<bool> failed;
    long long n = 0;
};

WriteOutcome runClusterWrite(BatchedCommandRequest& request) {
    request.setNS(kNs);
    BatchedCommandResponse response;
    clusterWrite(request, &response, true);
    WriteOutcome outcome;
    outcome.failed.assign(request.sizeWriteOps(), false);
    // A failed command or a write-concern error leaves every write's
    // outcome unknown.
    if (response.getOk() != 1 || response.getWriteConcernError()) {
        outcome.failed.assign(request.sizeWriteOps(), true);
        return outcome;
    }
    outcome.n = response.getN();
    if (response.isErrDetailsSet()) {
        for (const WriteErrorDetail* error : response.getErrDetails()) {
            const int index = error->getIndex();
            if (index >= 0 && static_cast<std::size_t>(index) < outcome.failed.size())
                outcome.failed[index] = true;
            else
                outcome.failed.assign(request.sizeWriteOps(), true);
        }
    }
    return outcome;
}

// Inserts docs as one unordered cluster write and records each in ledger.
void insertThroughRouter(const std::vector<BSONObj>& docs, std::vector<DocumentLedger>& ledgers) {
    auto insert = std::make_unique<BatchedInsertRequest>();
    for (const BSONObj& doc : docs)
        insert->addToDocuments(doc);
    BatchedCommandRequest request(insert.release());
    request.setOrdered(false);
    const WriteOutcome outcome = runClusterWrite(request);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const int id = docs[i].getField("_id").numberInt();
        DocumentLedger& ledger = ledgers[id % kClients];
        if (outcome.failed[i])
            ledger.unacknowledged(id, docs[i]);
        else
            ledger.acknowledged(id, false, docs[i]);
    }
}

// A client of the router: inserts documents of its own ids (id % kClients
// is its number), updates and deletes its documents, the bulk-loaded ones
// included, one cluster write each, until told to stop. Half of its updates
// and deletes go to documents in the key ranges that move, so that every
// move meets writes to the documents it carries.
class RouterClient {
public:
    RouterClient(int number, std::vector<DocumentLedger>& ledgers, const std::vector<int>& ids,
                 std::function<bool(int key)> moving)
        : _number(number), _ledgers(ledgers), _ledger(ledgers[number]), _moving(std::move(moving)),
          _random(20261217 + number) {
        for (int id : ids)
            add(id);
    }

    void run(const std::atomic<bool>& stop, std::atomic<long long>& writes) {
        for (int round = 1; !stop.load(); ++round) {
            std::vector<BSONObj> docs;
            for (int i = 0; i < kClientInsertBatch; ++i) {
                const int id = kDocuments + _number + kClients * _nextInsert++;
                docs.push_back(document(id, 0));
                add(id);
            }
            insertThroughRouter(docs, _ledgers);
            update(pick(), round);
            if (round % 3 == 0)
                remove(pick());
            writes.fetch_add(kClientInsertBatch + 1 + (round % 3 == 0 ? 1 : 0));
        }
    }

private:
    // A place in one of the two lists of the client's documents: those
    // outside the moving ranges and those inside.
    struct Place {
        int list;
        std::size_t at;
    };

    void add(int id) {
        _ids[_moving(keyOf(id)) ? 1 : 0].push_back(id);
    }
    // One of the client's documents, from the moving ranges every other
    // time; taken out of its list when the write to it fails or deletes it.
    Place pick() {
        const int list = _ids[1].empty() ? 0 : static_cast<int>(_random() % 2);
        return {list, std::uniform_int_distribution<std::size_t>(0, _ids[list].size() - 1)(_random)};
    }
    void forget(const Place& place) {
        std::vector<int>& ids = _ids[place.list];
        ids[place.at] = ids.back();
        ids.pop_back();
    }

    void update(const Place& place, int v) {
        const int id = _ids[place.list][place.at];
        auto updateDoc = std::make_unique<BatchedUpdateDocument>();
        updateDoc->setQuery(byIdAndKey(id));
        updateDoc->setUpdateExpr(BSONObjBuilder().append("$set", BSONObjBuilder().append("v", v).obj()).obj());
        updateDoc->setUpsert(false);
        updateDoc->setMulti(false);
        auto update = std::make_unique<BatchedUpdateRequest>();
        update->addToUpdates(updateDoc.release());
        BatchedCommandRequest request(update.release());
        const WriteOutcome outcome = runClusterWrite(request);
        if (outcome.failed[0]) {
            _ledger.unacknowledged(id, document(id, v));
            forget(place);
        } else if (outcome.n == 1) {
            _ledger.acknowledged(id, true, document(id, v));
        } else {
            _ledger.acknowledged(id, false, std::nullopt);
            forget(place);
        }
    }
    void remove(const Place& place) {
        const int id = _ids[place.list][place.at];
        auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
        deleteDoc->setQuery(byIdAndKey(id));
        deleteDoc->setLimit(1);
        auto remove = std::make_unique<BatchedDeleteRequest>();
        remove->addToDeletes(deleteDoc.release());
        BatchedCommandRequest request(remove.release());
        const WriteOutcome outcome = runClusterWrite(request);
        if (outcome.failed[0])
            _ledger.unacknowledged(id, std::nullopt);
        else
            _ledger.acknowledged(id, outcome.n == 1, std::nullopt);
        forget(place);
    }

    const int _number;
    std::vector<DocumentLedger>& _ledgers;
    DocumentLedger& _ledger;
    const std::function<bool(int key)> _moving;
    std::vector<int> _ids[2];
    int _nextInsert = 0;
    std::mt19937 _random;
};

class WholeClusterEndToEndTest : public ::testing::Test {
protected:
    WholeClusterEndToEndTest() {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        EXPECT_TRUE(configServer.init(configHosts(), &reason)) << reason;
    }
    ~WholeClusterEndToEndTest() override {
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
        Chunk::MaxChunkSize.store(_maxChunkSize);
    }

    std::vector<std::string> configHosts() const {
        std::vector<std::string> hosts;
        for (std::size_t i = 0; i < kClusterConfigServers; ++i)
            hosts.push_back(_cluster.host(i));
        return hosts;
    }
    std::string configConnectionText() const {
        std::string text;
        for (const std::string& host : configHosts())
            text += (text.empty() ? "" : ",") + host;
        return text;
    }

    // The collection's routing as the config servers hold it now.
    static ChunkManagerPtr routing() {
        return grid.getDBConfig(kNs)->getChunkManager(kNs, true);
    }
    // The chunks of each shard by name, in key order.
    static std::map<std::string, std::vector<ChunkPtr>> chunksByShard(const ChunkManager& manager) {
        std::map<std::string, std::vector<ChunkPtr>> chunks;
        for (const auto& [max, chunk] : manager.getChunkMap())
            chunks[chunk->getShard().getName()].push_back(chunk);
        return chunks;
    }
    // The key range of a chunk, the ends of the key space taken as 0 and
    // 2^31.
    static long long lowOf(const Chunk& chunk) {
        return chunk.startsAtMinBound() ? 0 : chunk.getMin().getField("k").numberLong();
    }
    static long long highOf(const Chunk& chunk) {
        return chunk.endsAtMaxBound() ? kKeySpace : chunk.getMax().getField("k").numberLong();
    }
    // A chunk of the shard named shard that holds about a 128th of the
    // documents (the keys are spread evenly): its widest chunk, split first
    // when it is wider than twice that. Its min.
    static BSONObj chunkToMove(const std::string& shard) {
        const ChunkManagerPtr manager = routing();
        ChunkPtr widest;
        for (const auto& [max, chunk] : manager->getChunkMap()) {
            if (chunk->getShard().getName() == shard &&
                (!widest || highOf(*chunk) - lowOf(*chunk) > highOf(*widest) - lowOf(*widest)))
                widest = chunk;
        }
        EXPECT_TRUE(widest) << shard;
        if (!widest)
            return BSONObj();
        const long long low = lowOf(*widest);
        if (highOf(*widest) - low > 2 * kMovedWidth) {
            BSONObj reply;
            EXPECT_TRUE(widest->splitAt({BSONObjBuilder().append("k", static_cast<int>(low + kMovedWidth)).obj()},
                                        reply))
                << reply;
        }
        return widest->getMin().getOwned();
    }
    // Moves the chunk holding key to the shard named to, waiting for the
    // donor to delete its copy; tries again (a split may hold the
    // collection's lock) until the step's limit. Whether it moved.
    bool moveChunkHolding(const BSONObj& key, const std::string& to, std::string* lastReply) {
        return waitUntilPaced(
            [&] {
                // The chunk belongs to its manager, held to the end of the move.
                const ChunkManagerPtr manager = routing();
                const ChunkPtr chunk = manager->findIntersectingChunk(key);
                if (chunk->getShard().getName() == to)
                    return true;
                BSONObj reply;
                try {
                    if (chunk->moveAndCommit(Shard::findIfExists(to), kMoveMaxChunkBytes, false, true, 0, reply))
                        return true;
                } catch (const DBException& e) {
                    reply = BSONObjBuilder().append("exception", e.toString()).obj();
                }
                *lastReply = reply.toString();
                return false;
            },
            kStepWait);
    }

    // What each shard holds, read directly, by the chunks of config.chunks.
    std::map<std::string, sharding_test::ShardHoldings> holdings() {
        const auto shard0 = _cluster.connect(kShard0);
        const auto shard1 = _cluster.connect(kShard1);
        return sharding_test::readShards(configConnectionText(), kNs, keyPattern(),
                                         {{_shardNames[0], shard0.get()}, {_shardNames[1], shard1.get()}});
    }

    // Config server i's dbHash reply for the collections that the config
    // servers keep identical, those the config-server consistency check
    // compares. The others may differ for a while: a write through the
    // three-server connection that fails on one server leaves the servers
    // before it written and the rest not, and the lock pings, the locks'
    // states and the change log stay so until a later write repairs them
    // (the shards' lock pingers write on while the check runs, and a ping
    // that failed waits for the next one).
    BSONObj configHash(std::size_t i) {
        const BSONObj request =
            fromjson("{dbHash: 1, collections: ['chunks', 'databases', 'collections', 'shards', 'version']}");
        BSONObj reply;
        _cluster.commandReaches(
            i, "config", request, [](const BSONObj& r) { return r.getField("ok").trueValue(); }, &reply);
        return reply;
    }

    TestCluster _cluster{std::vector<std::vector<std::string>>{
        {"--configsvr"}, {"--configsvr"}, {"--configsvr"}, {"--shardsvr"}, {"--shardsvr"}}};
    const int _maxChunkSize = Chunk::MaxChunkSize.load();
    std::string _shardNames[2];
    unittest::ScopedHook<CatalogFace, sharding_test::CatalogWithGrantedLocks> _catalog;
    unittest::ScopedHook<VersionManager, sharding_test::RouterVersionManager> _versions;
};

TEST_F(WholeClusterEndToEndTest, ChunksMoveUnderClientWritesAndTheClusterReturnsEveryAcknowledgedDocumentOnce) {
    ASSERT_TRUE(_cluster.allListening());
    std::string errmsg;
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(grid.addShard(&_shardNames[i],
                                  ConnectionString(HostAndPort("127.0.0.1", _cluster.port(i == 0 ? kShard0 : kShard1))),
                                  0, errmsg))
            << errmsg;
    }
    // A small chunk size, which the router reads back from config.settings.
    ASSERT_TRUE(clusterUpdate(SettingsType::ConfigNS, BSONObjBuilder().append(SettingsType::key.name(), "chunksize").obj(),
                              BSONObjBuilder()
                                  .append("$set", BSONObjBuilder().append(SettingsType::chunksize.name(), kChunkSizeMB).obj())
                                  .obj(),
                              true, false, BSONObj(), nullptr)
                    .isOK());
    configServer.reloadSettings();
    ASSERT_EQ(Chunk::MaxChunkSize.load(), kChunkSizeMB * 1024 * 1024);

    const DBConfigPtr database = grid.getDBConfig(kDb, true, _shardNames[0]);
    ASSERT_TRUE(database);
    database->enableSharding();
    const std::vector<Shard> firstShards = {Shard::findIfExists(_shardNames[0]), Shard::findIfExists(_shardNames[1])};
    ASSERT_TRUE(database->shardCollection(kNs, ShardKeyPattern(keyPattern()), false,
                                          {BSONObjBuilder().append("k", kFirstSplit).obj()}, &firstShards));
    ASSERT_TRUE(clusterCreateIndex(kNs, keyPattern(), false, BSONObj(), nullptr).isOK());

    // The bulk load: loaders at once, each inserting the documents of its
    // own clients (id % kLoaders is its number), 1,000 a cluster write.
    std::vector<DocumentLedger> ledgers(kClients);
    const auto loadStart = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> loaders;
        for (int loader = 0; loader < kLoaders; ++loader) {
            loaders.emplace_back([&ledgers, loader] {
                std::vector<BSONObj> docs;
                for (int id = loader; id < kDocuments; id += kLoaders) {
                    docs.push_back(document(id, 0));
                    if (docs.size() == kBatchSize || id + kLoaders >= kDocuments) {
                        insertThroughRouter(docs, ledgers);
                        docs.clear();
                    }
                }
            });
        }
        for (std::thread& loader : loaders)
            loader.join();
    }
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    long long loadFailures = 0;
    for (const DocumentLedger& ledger : ledgers)
        loadFailures += ledger.unacknowledgedWrites();
    EXPECT_EQ(loadFailures, 0);

    // Auto-split made more chunks than the first two. How they fall between the
    // shards follows the loaders' timing (a split is skipped while no ticket
    // is free, and one that fails waits for more writes), so only their sum
    // is checked; chunkToMove below splits a shard's widest chunk when needed.
    {
        const auto chunks = chunksByShard(*routing());
        ASSERT_EQ(chunks.size(), 2u);
        std::size_t total = 0;
        for (const auto& [shard, onShard] : chunks)
            total += onShard.size();
        ASSERT_GT(total, 2u);
        std::cout << "bulk load of " << kDocuments << " documents: " << loadSeconds << " s, chunks "
                  << chunks.at(_shardNames[0]).size() << " + " << chunks.at(_shardNames[1]).size() << std::endl;
    }

    // The clients write while chunks move: a chunk of each shard, split off
    // before the clients start, to the other shard, then each back.
    const BSONObj movedKeys[2] = {chunkToMove(_shardNames[0]), chunkToMove(_shardNames[1])};
    std::atomic<bool> stop{false};
    std::atomic<long long> writes{0};
    std::vector<std::unique_ptr<RouterClient>> clients;
    {
        std::vector<std::vector<int>> ids(kClients);
        for (int id = 0; id < kDocuments; ++id)
            ids[id % kClients].push_back(id);
        std::vector<std::pair<long long, long long>> movedRanges;
        const ChunkManagerPtr manager = routing();
        for (const BSONObj& key : movedKeys) {
            const ChunkPtr moved = manager->findIntersectingChunk(key);
            movedRanges.emplace_back(lowOf(*moved), highOf(*moved));
        }
        const auto moving = [movedRanges](int key) {
            return std::any_of(movedRanges.begin(), movedRanges.end(),
                               [key](const auto& range) { return key >= range.first && key < range.second; });
        };
        for (int c = 0; c < kClients; ++c)
            clients.push_back(std::make_unique<RouterClient>(c, ledgers, ids[c], moving));
    }
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&, c = client.get()] { c->run(stop, writes); });
    struct StopClients {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~StopClients() {
            stop.store(true);
            for (std::thread& t : threads)
                t.join();
        }
    } stopClients{stop, threads};

    const struct {
        int chunk;
        int to;
    } plannedMoves[] = {{0, 1}, {1, 0}, {0, 0}, {1, 1}};
    const auto movesStart = std::chrono::steady_clock::now();
    for (const auto& move : plannedMoves) {
        const long long before = writes.load();
        ASSERT_TRUE(waitUntil([&] { return writes.load() >= before + kWritesBetweenMoves; }, kStepWait));
        std::string lastReply;
        ASSERT_TRUE(moveChunkHolding(movedKeys[move.chunk], _shardNames[move.to], &lastReply)) << lastReply;
        EXPECT_EQ(routing()->findIntersectingChunk(movedKeys[move.chunk])->getShard().getName(),
                  _shardNames[move.to]);
    }
    {
        const long long before = writes.load();
        ASSERT_TRUE(waitUntil([&] { return writes.load() >= before + kWritesBetweenMoves; }, kStepWait));
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    const double movesSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - movesStart).count();

    long long acknowledged = 0;
    long long unacknowledged = 0;
    for (const DocumentLedger& ledger : ledgers) {
        EXPECT_EQ(ledger.faults(), "");
        acknowledged += ledger.acknowledgedWrites();
        unacknowledged += ledger.unacknowledgedWrites();
    }
    std::cout << std::size(plannedMoves) << " moves under " << writes.load() << " client writes: " << movesSeconds << " s; "
              << acknowledged << " writes acknowledged, " << unacknowledged << " failed" << std::endl;

    // Each shard holds only the documents of its chunks, once any donor's
    // range deletion (auto-split may move a chunk without waiting) is done.
    std::map<std::string, sharding_test::ShardHoldings> held;
    EXPECT_TRUE(waitUntilPaced(
        [&] {
            held = holdings();
            return held[_shardNames[0]].foreign.empty() && held[_shardNames[1]].foreign.empty();
        },
        kStepWait))
        << held[_shardNames[0]].foreign.size() << " and " << held[_shardNames[1]].foreign.size()
        << " documents on a shard that does not own their chunk";

    // The router's sorted query returns what the plain road reads, and
    // every acknowledged document once.
    ParallelSortClusteredCursor cursor(
        QuerySpec(kNs, BSONObjBuilder().append("query", BSONObj()).append("orderby", sortOrder()).obj(), BSONObj(), 0,
                  0, 0));
    cursor.init();
    std::vector<BSONObj> merged;
    while (cursor.more())
        merged.push_back(cursor.next().getOwned());
    const std::vector<BSONObj> plain = sharding_test::plainRoad(held, sortOrder());
    ASSERT_EQ(merged.size(), plain.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (!merged[i].binaryEqual(plain[i]) && differing++ < 5)
            ADD_FAILURE() << "at " << i << " the router returns " << merged[i] << ", the plain road " << plain[i];
    }
    EXPECT_EQ(differing, 0u);

    std::vector<std::map<int, BSONObj>> found(kClients);
    std::string faults;
    for (const BSONObj& doc : merged) {
        const int id = doc.getField("_id").numberInt();
        if (!found[id % kClients].emplace(id, doc).second)
            faults += "\n  returned twice: " + doc.toString();
    }
    for (int c = 0; c < kClients; ++c)
        ledgers[c].check(found[c], &faults);
    EXPECT_EQ(faults, "");

    // The config servers hold one catalog.
    BSONObj hashes[kClusterConfigServers];
    EXPECT_TRUE(waitUntilPaced(
        [&] {
            for (std::size_t i = 0; i < kClusterConfigServers; ++i)
                hashes[i] = configHash(i);
            for (std::size_t i = 1; i < kClusterConfigServers; ++i) {
                if (hashes[i].getField("md5").str() != hashes[0].getField("md5").str() ||
                    !hashes[i].getObjectField("collections").binaryEqual(hashes[0].getObjectField("collections")))
                    return false;
            }
            return !hashes[0].getObjectField("collections").getField("chunks").str().empty();
        },
        kStepWait))
        << hashes[0] << "\n" << hashes[1] << "\n" << hashes[2];
}

}  // namespace
}  // namespace telvo
