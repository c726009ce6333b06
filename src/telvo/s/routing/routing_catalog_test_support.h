// Helpers for tests of the requests the router sends about chunks (splits,
// moves, drops): a catalog that records every call the routing layer makes
// of it and answers as a test sets it, a distributed lock that does the
// same, and the fixture of test.foo sharded on {a: 1} over two shards that
// are servers on loopback, with a config server on loopback that serves
// config.shards and config.chunks. Test code only; the recorders lock
// themselves, so the calls may come from several threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/distributed_lock_face.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/routing/shardkey.h"
#include "telvo/unittest/exception_code.h"

namespace telvo::sharding_test {

// What the recording lock answers and what it was asked; shared by every
// lock the catalog makes, as the config servers' lock documents would be.
struct RecordedLockState {
    std::mutex mutex;
    // The answer of a try: taken, not taken (held elsewhere) or a
    // LockException.
    bool grant = true;
    bool throwOnTry = false;
    // The document a try hands back; empty makes a holder without one.
    BSONObj lockDoc = fromjson("{_id: 'test.foo', state: 2, why: 'drop'}");
    bool throwOnUnlock = false;
    bool held = false;
    int tries = 0;
    std::vector<BSONObj> unlocked;
    // Each lock made: its name, configuration text, timeout and process flag.
    std::vector<std::tuple<std::string, std::string, unsigned long long, bool>> made;
    std::vector<std::string> reasons;

    int triesSoFar() {
        std::lock_guard<std::mutex> lk(mutex);
        return tries;
    }
};

class RecordingLock : public DistributedLockFace {
public:
    explicit RecordingLock(std::shared_ptr<RecordedLockState> state) : _state(std::move(state)) {}

    bool lock_try(const std::string& why, bool reenter, BSONObj* other, double timeoutSeconds) override {
        EXPECT_FALSE(reenter);
        EXPECT_EQ(timeoutSeconds, 0);
        std::lock_guard<std::mutex> lk(_state->mutex);
        ++_state->tries;
        _state->reasons.push_back(why);
        if (_state->throwOnTry)
            throw LockException("lock documents unreachable", 9001);
        *other = _state->lockDoc;
        if (!_state->grant || _state->held)
            return false;
        _state->held = true;
        return true;
    }
    void unlock(const BSONObj& lockDoc) override {
        std::lock_guard<std::mutex> lk(_state->mutex);
        _state->unlocked.push_back(lockDoc.getOwned());
        _state->held = false;
        if (_state->throwOnUnlock)
            throw LockException("lock documents unreachable on unlock", 9002);
    }

private:
    std::shared_ptr<RecordedLockState> _state;
};

// The catalog as the router's chunk requests meet it.
class RoutingCatalog : public CatalogFace {
public:
    explicit RoutingCatalog(FakeServer* config) : _config(config) {}

    std::string configPrimaryAddress() override {
        return _config->host();
    }
    std::string modelServer() override {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_configSetUp)
            uassertFailed(10190, "ConfigServer not setup");
        return _config->host();
    }
    ChunkManagerPtr getChunkManager(const std::string& ns, bool shouldReload, bool forceReload) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _managerRequests.emplace_back(ns, shouldReload, forceReload);
        return _current;
    }
    bool shouldBalance(const std::string& ns) override {
        std::function<void()> onBalance;
        {
            std::lock_guard<std::mutex> lk(_mutex);
            EXPECT_EQ(ns, "test.foo");
            onBalance = _onShouldBalance;
        }
        if (onBalance)
            onBalance();
        std::lock_guard<std::mutex> lk(_mutex);
        return _balance;
    }
    bool configServersConsistent() override {
        std::lock_guard<std::mutex> lk(_mutex);
        return _consistent;
    }
    bool allUp() override {
        std::function<void()> onAllUp;
        {
            std::lock_guard<std::mutex> lk(_mutex);
            onAllUp = _onAllUp;
        }
        if (onAllUp)
            onAllUp();
        std::lock_guard<std::mutex> lk(_mutex);
        return _allUp;
    }
    void logChange(const std::string& what, const std::string& ns, const BSONObj& details) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _changes.push_back(what + " " + ns + " " + details.toString());
    }
    Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                         bool multi) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _updates.push_back(ns + " " + query.toString() + " " + update.toString() + " upsert:" +
                           (upsert ? "true" : "false") + " multi:" + (multi ? "true" : "false"));
        return _writeStatus;
    }
    Status clusterDelete(const std::string& ns, const BSONObj& query, int limit) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _deletes.push_back(ns + " " + query.toString() + " limit:" + std::to_string(limit));
        return _writeStatus;
    }
    std::unique_ptr<DistributedLockFace> makeDistributedLock(const ConnectionString& configServers,
                                                             const std::string& name,
                                                             unsigned long long lockTimeoutMillis,
                                                             bool perThread) override {
        {
            std::lock_guard<std::mutex> lk(_lock->mutex);
            _lock->made.emplace_back(name, configServers.toString(), lockTimeoutMillis, perThread);
        }
        return std::make_unique<RecordingLock>(_lock);
    }

    // What the catalog answers.
    void setCurrentManager(ChunkManagerPtr manager) {
        setLocked(_current, std::move(manager));
    }
    void setBalance(bool balance) {
        setLocked(_balance, balance);
    }
    void setConsistent(bool consistent) {
        setLocked(_consistent, consistent);
    }
    void setAllUp(bool allUp) {
        setLocked(_allUp, allUp);
    }
    void setConfigSetUp(bool setUp) {
        setLocked(_configSetUp, setUp);
    }
    void setWriteStatus(Status status) {
        setLocked(_writeStatus, std::move(status));
    }
    // Called, outside the catalog's lock, whenever the balancing or the
    // config servers' state is asked.
    void onShouldBalance(std::function<void()> call) {
        setLocked(_onShouldBalance, std::move(call));
    }
    void onAllUp(std::function<void()> call) {
        setLocked(_onAllUp, std::move(call));
    }
    RecordedLockState& lock() {
        return *_lock;
    }

    // What the catalog was asked.
    std::vector<std::tuple<std::string, bool, bool>> managerRequests() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _managerRequests;
    }
    std::vector<std::string> changes() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _changes;
    }
    std::vector<std::string> updates() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _updates;
    }
    std::vector<std::string> deletes() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _deletes;
    }

private:
    template <class T>
    void setLocked(T& member, T value) {
        std::lock_guard<std::mutex> lk(_mutex);
        member = std::move(value);
    }

    FakeServer* const _config;
    mutable std::mutex _mutex;
    ChunkManagerPtr _current;
    bool _balance = true;
    bool _consistent = true;
    bool _allUp = true;
    bool _configSetUp = true;
    Status _writeStatus = Status::OK();
    std::function<void()> _onShouldBalance;
    std::function<void()> _onAllUp;
    std::vector<std::tuple<std::string, bool, bool>> _managerRequests;
    std::vector<std::string> _changes;
    std::vector<std::string> _updates;
    std::vector<std::string> _deletes;
    std::shared_ptr<RecordedLockState> _lock = std::make_shared<RecordedLockState>();
};

// test.foo sharded on {a: 1} (or another key) over shards s0 and s1, each a
// server on loopback, listed in config.shards of the config server on
// loopback. The registry is emptied at both ends.
class RoutingRequestTest : public ::testing::Test {
protected:
    static constexpr const char* kNs = "test.foo";

    RoutingRequestTest() : _catalog(&_config) {
        clearShardRegistry();
        _s0 = registerShard("s0", _shard0.host());
        _s1 = registerShard("s1", _shard1.host());
        _config.setShardDocuments({BSONObjBuilder().append("_id", "s0").append("host", _shard0.host()).obj(),
                                   BSONObjBuilder().append("_id", "s1").append("host", _shard1.host()).obj()});
    }
    ~RoutingRequestTest() override {
        clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
        Chunk::MaxChunkSize.store(Chunk::kDefaultMaxChunkSize);
    }

    static BSONObj keyA(int a) {
        return BSONObjBuilder().append("a", a).obj();
    }

    // A loaded manager of test.foo on pattern, cut at points (values of
    // "a"), the i-th chunk on shards[i % shards.size()].
    ChunkManagerPtr managerOf(const std::vector<int>& points, const std::vector<Shard>& shards,
                              const BSONObj& pattern = fromjson("{a: 1}")) {
        const ShardKeyPattern key(pattern);
        OID epoch;
        epoch.init();
        const ChunkManager writer(kNs, key, false);
        std::vector<BSONObj> docs;
        for (size_t i = 0; i <= points.size(); ++i) {
            const BSONObj min = i == 0 ? key.minBound() : keyA(points[i - 1]);
            const BSONObj max = i == points.size() ? key.maxBound() : keyA(points[i]);
            const ChunkVersion version(1, static_cast<int>(i), epoch);
            const Chunk chunk(&writer, min, max, shards[i % shards.size()], version);
            BSONObjBuilder doc;
            chunk.writeConfigDocument(doc, version);
            docs.push_back(doc.obj());
        }
        _config.setDocuments("config.chunks", docs);
        auto manager = std::make_shared<ChunkManager>(kNs, key, false);
        manager->loadExistingRanges(_config.host());
        return manager;
    }

    static OID newEpoch() {
        OID epoch;
        epoch.init();
        return epoch;
    }

    // The chunk of manager that holds key.
    static ChunkPtr chunkAt(const ChunkManagerPtr& manager, const BSONObj& key) {
        return manager->findIntersectingChunk(key);
    }

    // The commands named name that server received, in order.
    static std::vector<BSONObj> commandsNamed(const FakeServer& server, const std::string& name) {
        std::vector<BSONObj> out;
        for (const client_test::Asked& asked : server.commands())
            if (asked.command() == name)
                out.push_back(asked.query);
        return out;
    }

    // The last command named name that server received, after checking that
    // it is the one received since it had received `before` of them.
    static BSONObj theOneSentSince(const FakeServer& server, const std::string& name, size_t before) {
        const std::vector<BSONObj> sent = commandsNamed(server, name);
        EXPECT_EQ(sent.size(), before + 1) << name;
        return sent.size() == before + 1 ? sent.back() : BSONObj();
    }

    // The refusal thrown was code with message.
    static void expectRefused(const std::optional<unittest::ThrownException>& thrown, int code,
                              const std::string& message) {
        ASSERT_TRUE(thrown) << message;
        EXPECT_EQ(thrown->code, code);
        EXPECT_EQ(thrown->message, message);
    }

    FakeServer _config;
    FakeServer _shard0;
    FakeServer _shard1;
    unittest::ScopedHook<CatalogFace, RoutingCatalog> _catalog;
    Shard _s0;
    Shard _s1;
};

}  // namespace telvo::sharding_test
