// The config-server object and the database configuration without a config
// server: host texts, initialisation with a resolver the test controls, the
// replica-set change watcher's check of what a peer reported, and the
// collection entry's document.
#include "telvo/s/catalog/config.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

using unittest::thrownException;

TEST(ConfigServerTest, ConfigHostAddsOrStripsThePort) {
    struct Case {
        const char* host;
        bool withPort;
        const char* expected;
    };
    // The last case has two colons and shows that the first one decides: "a:1:2" without its port
    // is "a", not "a:1". The "$x" case shows that a custom name gets the default port like any
    // other.
    const Case cases[] = {
        {"a", true, "a:27019"}, {"a", false, "a"}, {"a:1000", true, "a:1000"}, {"a:1000", false, "a"},
        {"$x", true, "$x:27019"}, {"a:1:2", false, "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigServer::configHost(c.host, c.withPort), c.expected) << c.host << " " << c.withPort;
}

TEST(ConfigServerTest, HostsAreUniqueNamesTheFirstRepeatedHost) {
    struct Case {
        std::vector<std::string> hosts;
        const char* errmsg;  // null: unique
    };
    // "A:1" and "a:1" pass as two hosts because the comparison is by exact text.
    const Case cases[] = {
        {{"a:1"}, nullptr},
        {{"a:1", "b:1", "c:1"}, nullptr},
        {{"a:1", "b:1", "a:1"}, "config servers a:1 exists twice in config listing."},
        {{"A:1", "a:1"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string errmsg;
        EXPECT_EQ(ConfigServer::hostsAreUnique(c.hosts, errmsg), c.errmsg == nullptr);
        // Also checks that errmsg stays untouched when the hosts are unique.
        EXPECT_EQ(errmsg, c.errmsg ? c.errmsg : "");
    }
}

// A resolver that knows the names it is given, counts every attempt and
// the seconds it was asked to wait, and a host name that may be missing.
struct RecordedResolution {
    std::mutex mutex;
    std::string hostName = "thishost";
    // The loopback address is listed so that init accepts the host of the test that then tries to
    // connect to it.
    std::vector<std::string> resolvable = {"a", "b", "c", "127.0.0.1"};
    std::vector<std::string> asked;
    int sleptSeconds = 0;
};

// Replaces the process-wide name resolution with functions that write to _recorded. They capture
// this, so the destructor has to put the previous functions back before the fixture's members go
// away.
class ConfigServerInitTest : public ::testing::Test {
protected:
    ConfigServerInitTest() {
        // The shard registry is shared by the whole process, so it is emptied before and after
        // each test to keep shards of one test out of the next.
        sharding_test::clearShardRegistry();
        _previous = ConfigServer::setNameResolution(ConfigServer::NameResolution{
            [this] {
                std::lock_guard<std::mutex> lk(_recorded.mutex);
                return _recorded.hostName;
            },
            [this](const std::string& name) {
                std::lock_guard<std::mutex> lk(_recorded.mutex);
                _recorded.asked.push_back(name);
                for (const std::string& known : _recorded.resolvable) {
                    if (known == name)
                        return std::string("10.0.0.1");
                }
                // An empty text is what init takes as a failed lookup.
                return std::string();
            },
            [this](int seconds) {
                std::lock_guard<std::mutex> lk(_recorded.mutex);
                // Adds up the seconds without waiting, so a test of the full retry loop takes no
                // real time.
                _recorded.sleptSeconds += seconds;
            }});
    }
    ~ConfigServerInitTest() override {
        ConfigServer::setNameResolution(_previous);
        sharding_test::clearShardRegistry();
    }

    RecordedResolution _recorded;
    ConfigServer::NameResolution _previous;
};

TEST_F(ConfigServerInitTest, HostListsGiveTheirConnectionText) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        const char* address;
        ConnectionString::ConnectionType type;
    };
    // One host gives a MASTER address although init asks for SYNC, and three hosts give SYNC.
    // Hosts without a port show the default one in both the list and the address.
    const Case cases[] = {
        {"a", {"a:27019"}, "a:27019", ConnectionString::MASTER},
        {"a,b:1000,c", {"a:27019", "b:1000", "c:27019"}, "a:27019,b:1000,c:27019", ConnectionString::SYNC},
    };
    for (const Case& c : cases) {
        // A new object for each case, so the check that it is not ok before init holds every time.
        ConfigServer config;
        EXPECT_FALSE(config.ok());
        std::string reason;
        ASSERT_TRUE(config.init(c.text, &reason)) << c.text << ": " << reason;
        EXPECT_EQ(config.hosts(), c.hosts);
        EXPECT_EQ(config.serverAddress(), c.address);
        EXPECT_EQ(config.getPrimary().getAddress().type(), c.type);
        EXPECT_TRUE(config.ok());
    }
}

TEST_F(ConfigServerInitTest, ARepeatedHostIsResolvedOnceAndRefused) {
    ConfigServer config;
    std::string reason;
    // The two texts differ until the default port is added, and then both read "a:27019". Lookups
    // come before the search for repeats, which is why "a" is asked for, but only once.
    EXPECT_FALSE(config.init("a,a:27019", &reason));
    EXPECT_EQ(reason, "config servers a:27019 exists twice in config listing.");
    EXPECT_EQ(_recorded.asked, std::vector<std::string>{"a"});
    // The refused init never set a primary, so asking for the address still throws.
    EXPECT_EQ(thrownException([&] { config.serverAddress(); })->code, 10190);
}

TEST_F(ConfigServerInitTest, AnEmptyListIsRefusedAndACustomHostIsNeverResolved) {
    ConfigServer config;
    // The text form reaches the same check as the vector form, so both throw 10187 and neither
    // returns false.
    EXPECT_EQ(thrownException([&] { config.init(""); })->code, 10187);
    EXPECT_EQ(thrownException([&] { config.init(std::vector<std::string>()); })->code, 10187);
    // Called without a reason pointer, which init allows.
    EXPECT_TRUE(config.init("$hooked"));
    EXPECT_TRUE(_recorded.asked.empty());
    EXPECT_EQ(config.getPrimary().getAddress().type(), ConnectionString::CUSTOM);
}

TEST_F(ConfigServerInitTest, ANameThatNeverResolvesFailsAfterTenAttemptsAndChangesNothing) {
    ConfigServer config;
    // The first init succeeds, so the failing one has earlier hosts and an earlier address that
    // must survive it.
    ASSERT_TRUE(config.init("a"));
    std::string reason;
    EXPECT_FALSE(config.init("b,nowhere", &reason));
    EXPECT_EQ(reason, "can't resolve DNS for [nowhere]");
    // "b" resolves at once and adds no wait. "nowhere" is asked for 10 times with 10 seconds after
    // each attempt, which gives the 100 seconds below.
    EXPECT_EQ(std::count(_recorded.asked.begin(), _recorded.asked.end(), "nowhere"), 10);
    EXPECT_EQ(_recorded.sleptSeconds, 100);
    EXPECT_EQ(config.hosts(), std::vector<std::string>{"a:27019"});
    EXPECT_EQ(config.serverAddress(), "a:27019");
}

TEST_F(ConfigServerInitTest, AMissingHostNameFailsTheInitAndTheProcessGoesOn) {
    _recorded.hostName.clear();
    // The process must neither pause nor end: the child returns from init
    // and reports what it got.
    EXPECT_EXIT(
        {
            ConfigServer config;
            std::string reason;
            const bool initialised = config.init("a", &reason);
            std::_Exit(!initialised && reason == "can't get this server's hostname" && !config.ok() &&
                               _recorded.asked.empty() && _recorded.sleptSeconds == 0
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigServerInitTest, UnreachableConfigServersAreDownAndConsistencyNeedsTries) {
    ConfigServer config;
    // Nothing is expected to listen on port 1 of this machine. The init still succeeds, because it
    // resolves names but does not connect.
    ASSERT_TRUE(config.init("127.0.0.1:1"));
    std::string errmsg;
    EXPECT_FALSE(config.allUp(errmsg));
    // The "config:" in front of the address comes from the shard's own text, which allUp puts
    // before "seems down".
    EXPECT_EQ(errmsg, "config:127.0.0.1:1 seems down");
    errmsg.clear();
    // With no tries the check fails without contacting a host, and errmsg stays empty.
    EXPECT_FALSE(config.checkConsistency(errmsg, 0));
    EXPECT_EQ(errmsg, "");
    // A single config server agrees with itself, even when it does not
    // answer.
    EXPECT_TRUE(config.checkConsistency(errmsg, 4));
    // The connection pool belongs to the process, so it is cleared here to leave later tests
    // nothing from this address.
    ScopedDbConnection::clearGlobalPool();
}

// The next operation time is the eight bytes of the reply's optime, read
// only from a Date or a Timestamp: a config server's reply of any other
// shape is refused, not read as raw bytes.
TEST_F(ConfigServerInitTest, TheNextOperationTimeIsReadOnlyFromADateOrATimestamp) {
    const struct {
        const char* reply;
        std::optional<unsigned long long> value;
    } cases[] = {
        {"{ok: 1, optime: {$date: 4096}}", 4096ULL},
        {"{ok: 1, optime: {$timestamp: {t: 1, i: 2}}}", (1ULL << 32) | 2ULL},
        {"{ok: 1, optime: 'abcdefg'}", std::nullopt},
        {"{ok: 1, optime: 7}", std::nullopt},
        {"{ok: 1}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // This init changes the global configServer, which has no way back to its state before.
        // Running each case in a child keeps the change out of the other tests.
        unittest::expectInChild([&] {
            sharding_test::FakeServer server;
            server.setReplyTo("getoptime", c.reply);
            std::string reason;
            ASSERT_TRUE(configServer.init(server.host(), &reason)) << reason;
            if (c.value) {
                EXPECT_EQ(grid.fetchNextOpTime(), *c.value);
            } else {
                const auto refused = unittest::thrownException([] { grid.fetchNextOpTime(); });
                ASSERT_TRUE(refused.has_value());
                EXPECT_EQ(refused->code, 17393);
            }
        });
    }
}

TEST(ConfigServerTest, AnEventWithoutConfigServersIsLoggedAndNothingIsThrown) {
    ConfigServer config;
    EXPECT_FALSE(config.ok());
    // logChange reads the global configServer, which has no primary here either, so its check
    // fails inside the try block and the handler logs the event as not written.
    EXPECT_NO_THROW(config.logChange("split", "test.foo", BSONObj()));
}

// Records every write of the cluster write path and answers as told.
class RecordingClusterWrites : public ClusterWriteFace {
public:
    struct Update {
        std::string ns;
        BSONObj query, update;
        bool upsert, multi;
    };
    Status update(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert, bool multi,
                  const BSONObj&, BatchedCommandResponse*) override {
        std::lock_guard<std::mutex> lk(_mutex);
        // The documents are copied with getOwned because the caller may pass temporaries, while
        // the tests read them after the call has returned.
        _updates.push_back({ns, query.getOwned(), update.getOwned(), upsert, multi});
        return _answer;
    }
    std::vector<Update> updates() {
        std::lock_guard<std::mutex> lk(_mutex);
        // Returns a copy made under the lock, so a test can look through it while further writes
        // arrive.
        return _updates;
    }
    // The status applies to every write from now on, not just to the next one. A refused write is
    // still recorded.
    void answer(Status status) {
        std::lock_guard<std::mutex> lk(_mutex);
        _answer = std::move(status);
    }

private:
    std::mutex _mutex;
    std::vector<Update> _updates;
    Status _answer = Status::OK();
};

// Registers the shard "s1" with the replica set "rs0", so the watcher finds a shard for that set
// name and for no other.
class ReplicaSetChangeTest : public ::testing::Test {
protected:
    // Both values are taken before a test runs, because the watcher may give this thread a client.
    // The destructor needs them to detach only a client that was not there before.
    ReplicaSetChangeTest() : _threadName(getThreadName()), _hadClient(currentClient() != nullptr) {
        sharding_test::clearShardRegistry();
        sharding_test::registerShard("s1", "rs0/h1:1,h2:2");
    }
    ~ReplicaSetChangeTest() override {
        sharding_test::clearShardRegistry();
        // The watcher gives the thread it runs on a client for good; here
        // that thread is the one every later test of the process runs on.
        if (!_hadClient && currentClient())
            Client::detachThread(_threadName);
    }
    const std::string _threadName;
    const bool _hadClient;
    unittest::ScopedHook<ClusterWriteFace, RecordingClusterWrites> _writes;
};

TEST_F(ReplicaSetChangeTest, OnlyAMemberListOfTheSameSetReachesTheShardsEntry) {
    struct Case {
        const char* setName;
        const char* reported;
        bool written;
    };
    const Case cases[] = {
        {"rs0", "rs0/h1:1,h2:2,h3:3", true},
        {"rs0", "rs0/h3:3", true},
        {"rs0", "rs1/h1:1,h2:2", false},     // another set
        {"rs0", "h1:1,h2:2,h3:3", false},    // no set at all
        {"rs0", "rs0/", false},              // no member
        {"rs0", "a,b,c,d", false},           // does not parse
        {"rs0", "", false},
        {"unknownSet", "unknownSet/h9:9", false},  // no shard of that set
    };
    // The recorder keeps all updates of the test, so the expected count grows with each accepted
    // case. An unchanged count shows that a refused list wrote nothing.
    std::size_t expectedWrites = 0;
    for (const Case& c : cases) {
        configServer.onReplicaSetChange(c.setName, c.reported);
        if (c.written)
            ++expectedWrites;
        const auto updates = _writes->updates();
        ASSERT_EQ(updates.size(), expectedWrites) << c.reported;
        if (!c.written)
            continue;
        // The newest update is the one this case caused, since the size was checked just before.
        const RecordingClusterWrites::Update& update = updates.back();
        EXPECT_EQ(update.ns, "config.shards");
        EXPECT_EQ(update.query.toString(), "{ _id: \"s1\" }");
        // The host field holds the reported text exactly as it came, including a shorter list such
        // as "rs0/h3:3" that replaces the two registered members.
        EXPECT_EQ(update.update.toString(), BSONObjBuilder()
                                                .append("$set", BSONObjBuilder().append("host", c.reported).obj())
                                                .obj()
                                                .toString());
        EXPECT_FALSE(update.upsert);
        EXPECT_FALSE(update.multi);
    }
}

TEST_F(ReplicaSetChangeTest, ARefusedWriteIsLoggedAndTheWatcherReturns) {
    _writes->answer(Status(ErrorCode::HostUnreachable, "config servers unreachable"));
    EXPECT_NO_THROW(configServer.onReplicaSetChange("rs0", "rs0/h1:1"));
    // One recorded update shows that the change did reach the write path and that the watcher did
    // not repeat it after the refusal.
    EXPECT_EQ(_writes->updates().size(), 1u);
}

TEST(CollectionEntryTest, AnUnshardedEntrySavesAZeroEpochAndNoKey) {
    unittest::ScopedHook<ClusterWriteFace, RecordingClusterWrites> writes;
    DBConfig::CollectionEntry entry;
    EXPECT_FALSE(entry.isSharded());
    EXPECT_FALSE(entry.isDirty());
    // unshard on an entry that was never sharded still marks it dirty and dropped, so the save
    // that follows has something to write.
    entry.unshard();
    EXPECT_TRUE(entry.isDirty());
    EXPECT_TRUE(entry.wasDropped());
    entry.save("test.foo");
    EXPECT_FALSE(entry.isDirty());
    const auto updates = writes->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].ns, "config.collections");
    // The entry may have no document yet, so the save must be able to insert one.
    EXPECT_TRUE(updates[0].upsert);
    const BSONObj& doc = updates[0].update;
    std::vector<std::string> fields;
    for (BSONObjIterator it(doc); it.hasMore();)
        fields.push_back(it.next().fieldName());
    // Compares names and order, so a shard key or any other extra field in a dropped entry's
    // document would fail the test.
    EXPECT_EQ(fields, (std::vector<std::string>{"_id", "lastmod", "dropped", "lastmodEpoch"}));
    EXPECT_EQ(doc.getField("lastmod").type(), Date);
    EXPECT_TRUE(doc.getField("dropped").boolean());
    EXPECT_EQ(doc.getField("lastmodEpoch").oid(), OID());

    // From here on the write path refuses. The save must throw with the refusal's text, and the
    // entry must stay dirty so that the change is not taken as stored.
    writes->answer(Status(ErrorCode::DuplicateKey, "dup"));
    entry.unshard();
    const auto refused = thrownException([&] { entry.save("test.foo"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 13473);
    EXPECT_EQ(refused->message, "failed to save collection (test.foo): dup");
    EXPECT_TRUE(entry.isDirty());
}

TEST(DBConfigTest, ANewConfigurationHasNoPrimaryAndNoSharding) {
    DBConfig db("test");
    // Before sharding is enabled, each of these calls that needs it throws its own code, while the
    // two questions about the collection just answer false.
    EXPECT_EQ(thrownException([&] { db.getPrimary(); })->code, 8041);
    EXPECT_EQ(thrownException([&] { db.getShard("test.foo"); })->code, 10178);
    EXPECT_FALSE(db.isSharded("test.foo"));
    EXPECT_FALSE(db.removeSharding("test.foo"));
    const auto refused = thrownException([&] { db.shardCollection("test.foo", ShardKeyPattern(fromjson("{a: 1}")), false, {}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 8042);

    // The same object is used again after enabling. Removing a collection that was never sharded
    // still answers false and does not throw.
    db.enableSharding(false);
    EXPECT_TRUE(db.isShardingEnabled());
    EXPECT_FALSE(db.removeSharding("test.never"));
    ChunkManagerPtr manager;
    ShardPtr primary;
    // Fills exactly one of the two results. "test.foo" is not sharded, so manager stays empty and
    // primary is set, whereas getChunkManager has no such way out and throws 10181.
    db.getChunkManagerOrPrimary("test.foo", manager, primary);
    EXPECT_FALSE(manager);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->getName(), "config");
    EXPECT_EQ(thrownException([&] { db.getChunkManager("test.foo"); })->code, 10181);

    DBConfig config("config");
    // The config database refuses to be sharded, and the line below checks that the refused call
    // did not leave the flag set.
    EXPECT_TRUE(thrownException([&] { config.enableSharding(false); }));
    EXPECT_FALSE(config.isShardingEnabled());
}

}  // namespace
}  // namespace telvo
