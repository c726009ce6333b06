/*
 * Checks how shards are loaded, keyed, looked up, picked and removed in the process's one shard
 * registry, and how single shard and status values parse, compare and print. In the registry tests
 * a loopback server stands in for the config server: a test gives it shard documents, a reload
 * reads them by a query of config.shards, and the test then compares the registry's keys and
 * counts the queries the server saw. As the registry and the connection pool outlive a test, the
 * fixture empties the registry at both ends. The last two tests need neither server nor fixture.
 */
#include "telvo/s/routing/shard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/shard_registry_test_support.h"

namespace telvo {
namespace {

using sharding_test::clearShardRegistry;
using sharding_test::FakeCatalog;
using sharding_test::FakeServer;
using sharding_test::shardRegistryKeys;

// Member order matters: _catalog is built from the address of _config, so the server must be
// declared first. On the way out the hook is destroyed before the server it points to.
class ShardRegistryTest : public ::testing::Test {
protected:
    ShardRegistryTest() : _catalog(_config.host()) {
        clearShardRegistry();
    }
    ~ShardRegistryTest() override {
        clearShardRegistry();
        // The destructor's body runs before the members are destroyed, so pooled connections to
        // the fake server are dropped while it still exists, and none is left for the next test.
        ScopedDbConnection::clearGlobalPool();
    }

    // Registers the config server's primary shard as the catalog does.
    static void setUpConfigShard(const std::string& address) {
        // Setting the address on this local value is what puts the "config" entry in the registry;
        // the entry stays after the local is gone.
        Shard config("config", "");
        config.setAddress(ConnectionString(HostAndPort(address)));
    }

    FakeServer _config;
    unittest::ScopedHook<CatalogFace, FakeCatalog> _catalog;
};

TEST_F(ShardRegistryTest, ReloadKeysEveryShardByNameAddressAndMember) {
    // Four forms of host: a named set with ports, a single host, a list without a set name, and a
    // set whose member has no port.
    _config.setShardDocuments({fromjson("{_id: 's0', host: 'rs0/a:1,b:2'}"),
                               fromjson("{_id: 's1', host: 'h:1'}"),
                               fromjson("{_id: 's2', host: 'c:3,d:4'}"),
                               fromjson("{_id: 's3', host: 'rs1/c'}")});
    Shard::reloadShardInfo();

    struct Case {
        const char* key;
        const char* name;  // null: not a key
    };
    // A member without a port is keyed with the default one, so rs1/c gives c:27017 but not c,
    // while the whole address keeps its text as key. Keys match as text: h:01 does not find h:1. A
    // bare set name is no key here; findByReplicaSetName serves it.
    const std::vector<Case> cases = {
        {"s0", "s0"},          {"rs0/a:1,b:2", "s0"}, {"a:1", "s0"},   {"b:2", "s0"},
        {"s1", "s1"},          {"h:1", "s1"},         {"s2", "s2"},    {"c:3,d:4", "s2"},
        {"c:3", "s2"},         {"d:4", "s2"},         {"s3", "s3"},    {"rs1/c", "s3"},
        {"c:27017", "s3"},     {"rs0", nullptr},      {"c", nullptr},  {"h:01", nullptr},
    };
    for (const Case& c : cases) {
        const ShardPtr found = shardRegistry.findIfExists(c.key);
        if (!c.name) {
            EXPECT_FALSE(found) << c.key;
            continue;
        }
        ASSERT_TRUE(found) << c.key;
        EXPECT_EQ(found->getName(), c.name) << c.key;
    }
    // Both keys must lead to the same entry, not to two shards that compare equal.
    EXPECT_EQ(shardRegistry.findIfExists("a:1"), shardRegistry.findIfExists("s0"));
    EXPECT_EQ(Shard::findByReplicaSetName("rs0").getName(), "s0");
    EXPECT_EQ(Shard::findByReplicaSetName("rs1").getName(), "s3");
    EXPECT_EQ(Shard::findByReplicaSetName("nosuchset"), Shard::EMPTY);
    EXPECT_EQ(Shard::findIfExists("nosuchshard"), Shard::EMPTY);
    // The one query is the reload's own: the misses above, by key and by set name, did not cause
    // another.
    EXPECT_EQ(_config.shardQueries(), 1);

    // The smallest keys are a:1 for s0, c:27017 for s3, c:3 for s2 and h:1 for s1. As text c:27017
    // sorts before c:3, since '2' is less than '3', which puts s3 ahead of s2.
    std::vector<Shard> all;
    Shard::getAllShards(all);
    std::vector<std::string> names;
    for (const Shard& shard : all)
        names.push_back(shard.getName());
    // Each shard once, in the order of its smallest key.
    EXPECT_EQ(names, (std::vector<std::string>{"s0", "s3", "s2", "s1"}));
    std::ostringstream printed;
    Shard::printShardInfo(printed);
    EXPECT_EQ(printed.str(), "s0:rs0/a:1,b:2\ns3:rs1/c\ns2:c:3,d:4\ns1:h:1\n");
}

TEST_F(ShardRegistryTest, ShardDocumentFieldsAndTheirDefaults) {
    // A fractional maxSize is cut to 2, one that is a string counts as 0, and 5000000000 needs
    // more than 32 bits. Tags that are not an array give an empty set, and a missing draining
    // means false.
    _config.setShardDocuments({fromjson("{_id: 'a', host: 'h:1', maxSize: 2.9, draining: true, tags: ['x', 'y']}"),
                               fromjson("{_id: 'b', host: 'h:2', maxSize: '10', tags: 'x'}"),
                               fromjson("{_id: 'c', host: 'h:3', maxSize: NumberLong(5000000000)}")});
    Shard::reloadShardInfo();
    const Shard a = Shard::findIfExists("a");
    EXPECT_EQ(a.getMaxSize(), 2);
    EXPECT_TRUE(a.isDraining());
    EXPECT_EQ(a.tags(), (std::set<std::string>{"x", "y"}));
    const Shard b = Shard::findIfExists("b");
    EXPECT_EQ(b.getMaxSize(), 0);
    EXPECT_FALSE(b.isDraining());
    EXPECT_TRUE(b.tags().empty());
    EXPECT_EQ(Shard::findIfExists("c").getMaxSize(), 5000000000LL);
}

TEST_F(ShardRegistryTest, AMalformedDocumentEndsTheReloadThere) {
    setUpConfigShard("cfg:1");
    const ShardPtr configBefore = shardRegistry.findIfExists("config");
    ASSERT_TRUE(configBefore);
    struct Case {
        const char* bad;
        const char* message;
    };
    // The numbers in the messages are BSON types: 16 is a 32-bit integer, 2 a string, 8 a boolean.
    // Array elements are named by their index, so the 3 in the tags is reported as field 1.
    const std::vector<Case> cases = {
        {"{host: 'h:2'}", "field not found, expected type 2"},
        {"{_id: 'bad', host: 5}", "wrong type for field (host) 16 != 2"},
        {"{_id: 'bad', host: 'h:2', draining: 1}", "wrong type for field (draining) 16 != 8"},
        {"{_id: 'bad', host: 'h:2', tags: ['x', 3]}", "wrong type for field (1) 16 != 2"},
    };
    for (const Case& c : cases) {
        // The bad document sits between two good ones, to show which side of it gets loaded.
        _config.setShardDocuments({fromjson("{_id: 's0', host: 'h:1'}"), fromjson(c.bad),
                                   fromjson("{_id: 's2', host: 'h:3'}")});
        try {
            Shard::reloadShardInfo();
            ADD_FAILURE() << c.bad << " was accepted";
        } catch (const DBException& e) {
            EXPECT_EQ(e.getCode(), 13111) << c.bad;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.bad << ": " << e.what();
        }
        // The document before the bad one is registered; the bad one and s2 after it are not. The
        // failed reload also leaves the config entry in place, the same one as before.
        EXPECT_EQ(shardRegistryKeys(), (std::vector<std::string>{"config", "h:1", "s0"})) << c.bad;
        EXPECT_EQ(shardRegistry.findIfExists("config"), configBefore) << c.bad;
    }
}

TEST_F(ShardRegistryTest, TheConfigEntrySurvivesAReloadAndIsNoShardAddress) {
    _config.setShardDocuments({fromjson("{_id: 's0', host: 'h:1'}")});
    Shard::reloadShardInfo();
    // A reload does not create the config entry by itself.
    EXPECT_FALSE(shardRegistry.findIfExists("config"));

    setUpConfigShard("cfg:1");
    const ShardPtr config = shardRegistry.findIfExists("config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getConnString(), "cfg:1");
    Shard::reloadShardInfo();
    EXPECT_EQ(shardRegistry.findIfExists("config"), config);

    // The name "config" passes as a shard host, but the address behind it does not, unlike h:1,
    // which belongs to a loaded shard.
    EXPECT_TRUE(Shard::isShardHost("config"));
    EXPECT_FALSE(Shard::isShardHost("cfg:1"));
    EXPECT_TRUE(Shard::isShardHost("h:1"));
    EXPECT_FALSE(Shard::isShardHost("h:2"));

    // The listing leaves out the config entry although it is in the registry.
    std::vector<Shard> all;
    Shard::getAllShards(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].getName(), "s0");
}

TEST_F(ShardRegistryTest, FindReloadsOnceOnAMissOnly) {
    _config.setShardDocuments({fromjson("{_id: 's0', host: 'h:1'}")});
    // The registry starts empty, so this look-up misses, reloads once and then finds s0. The
    // one-argument constructor below looks up a key too and hits without a query.
    EXPECT_EQ(shardRegistry.find("s0")->getName(), "s0");
    EXPECT_EQ(_config.shardQueries(), 1);
    EXPECT_EQ(Shard("h:1").getName(), "s0");
    EXPECT_EQ(_config.shardQueries(), 1);

    // Each miss costs exactly one more query before it throws. The key h:01 stays a miss after the
    // reload, because it differs as text from h:1.
    for (const char* missing : {"s9", "h:01"}) {
        const int before = _config.shardQueries();
        try {
            Shard shard(missing);
            ADD_FAILURE() << missing << " was found";
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), 13129);
            EXPECT_EQ(std::string(e.what()), std::string("can't find shard for: ") + missing);
        }
        EXPECT_EQ(_config.shardQueries(), before + 1) << missing;
    }
}

TEST_F(ShardRegistryTest, ReloadWithoutAConfigPrimaryFails) {
    sharding_test::registerShard("s0", "h:1");
    // Replaces the fixture's catalog within this test by the plain face, which names no config
    // primary.
    unittest::ScopedHook<CatalogFace, CatalogFace> noCatalog;
    try {
        Shard::reloadShardInfo();
        FAIL() << "a reload without a config primary passed";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 8041);
        EXPECT_EQ(std::string(e.what()), "no primary shard configured for db: config");
    }
    // The reload fails before it sends a query, and the shard registered by hand keeps its keys.
    EXPECT_EQ(shardRegistryKeys(), (std::vector<std::string>{"h:1", "s0"}));
    EXPECT_EQ(_config.shardQueries(), 0);
}

TEST_F(ShardRegistryTest, RemoveErasesEveryKeyOfTheShardOnly) {
    _config.setShardDocuments({fromjson("{_id: 's0', host: 'rs0/a:1,b:2'}"), fromjson("{_id: 's1', host: 'rs1/c:3'}")});
    Shard::reloadShardInfo();
    Shard::removeShard("s0");
    // Name, whole address and member keys of s0 are all gone, while those of s1 remain; the
    // look-up by set name must forget rs0 as well.
    EXPECT_EQ(shardRegistryKeys(), (std::vector<std::string>{"c:3", "rs1/c:3", "s1"}));
    EXPECT_EQ(Shard::findByReplicaSetName("rs0"), Shard::EMPTY);
    EXPECT_EQ(Shard::findByReplicaSetName("rs1").getName(), "s1");
}

TEST_F(ShardRegistryTest, GetShardMapCommandListsEveryKeyInOrder) {
    setUpConfigShard("cfg:1");
    _config.setShardDocuments({fromjson("{_id: 's0', host: 'h:1'}")});
    Shard::reloadShardInfo();
    Command* const command = Command::findCommand("getShardMap");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->lockType(), 0);
    EXPECT_TRUE(command->slaveOk());
    EXPECT_TRUE(command->adminOnly());
    BSONObj request = fromjson("{getShardMap: 1, ignored: true}");
    BSONObjBuilder result;
    std::string errmsg;
    ASSERT_TRUE(command->run("admin", request, 0, errmsg, result, false));
    // The comparison is by bytes, so field order counts too. Each key maps to its shard's address,
    // and the config entry is listed here, unlike in getAllShards.
    EXPECT_TRUE(result.obj().binaryEqual(fromjson("{map: {config: 'cfg:1', 'h:1': 'h:1', s0: 'h:1'}}")));
    EXPECT_TRUE(errmsg.empty());
}

TEST_F(ShardRegistryTest, PickTakesTheLeastMappedShard) {
    FakeServer servers[3];
    std::vector<BSONObj> docs;
    for (int i = 0; i < 3; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", "s" + std::to_string(i)).append("host", servers[i].host());
        docs.push_back(doc.obj());
    }
    _config.setShardDocuments(docs);
    Shard::reloadShardInfo();

    // The list is in the order of each shard's smallest key, here its
    // address, whose port is the system's choice: the values go by list
    // position.
    std::vector<Shard> all;
    Shard::getAllShards(all);
    ASSERT_EQ(all.size(), 3u);
    // Positions 1 and 2 tie at 20, the least value, so the earlier of them must win.
    const long long mapped[3] = {50, 20, 20};
    for (int position = 0; position < 3; ++position) {
        // The server's index is the digit in the shard's name, s2 giving 2; this holds for
        // one-digit names only.
        const int server = all[position].getName()[1] - '0';
        servers[server].setMapped(mapped[position]);
    }
    const std::string second = all[1].getName();

    EXPECT_EQ(Shard::pick().getName(), second);
    FakeServer current;
    struct Case {
        long long currentMapped;
        std::string picked;
    };
    // A current shard at 20 ties with the best and is kept; at 30 it loses to the listed shard at
    // 20. The current shard is not in the registry.
    for (const Case& c : {Case{20, "current"}, Case{30, second}}) {
        current.setMapped(c.currentMapped);
        EXPECT_EQ(Shard::pick(Shard("current", current.host())).getName(), c.picked) << c.currentMapped;
    }
}

TEST_F(ShardRegistryTest, PickWithNoShardReloadsOnceAndProbesNothing) {
    // The config entry points at a live server that could answer a status probe, so a count of
    // zero probes shows that it is no candidate.
    setUpConfigShard(_config.host());
    EXPECT_EQ(Shard::pick(), Shard::EMPTY);
    EXPECT_EQ(_config.shardQueries(), 1);
    EXPECT_EQ(_config.statusProbes(), 0);
}

TEST_F(ShardRegistryTest, AFailedCommandNamesTheShardAndTheReply) {
    FakeServer server;
    // The server has no reply of its own for doIt, so it answers with this general one; the later
    // change to ok: 1 lets the same command through on the same shard.
    server.setCommandReply("{ok: 0, errmsg: 'no'}");
    const Shard shard("s0", server.host());
    try {
        shard.runCommand("admin", fromjson("{doIt: 1}"));
        FAIL() << "a refused command passed";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13136);
        EXPECT_EQ(std::string(e.what()), "runCommand (" + fromjson("{doIt: 1}").toString() +
                                             ") on shard (s0) failed : " +
                                             fromjson("{ok: 0, errmsg: 'no'}").toString());
    }
    server.setCommandReply("{ok: 1, answer: 42}");
    EXPECT_EQ(shard.runCommand("admin", fromjson("{doIt: 1}")).getField("answer").numberInt(), 42);
}

TEST_F(ShardRegistryTest, LookUpsRunBesideChanges) {
    sharding_test::registerShard("s0", "rs0/a:1,b:2");
    constexpr int kRounds = 200;
    // Readers only count complete hits; the sum is checked once all threads are joined.
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const ShardPtr shard = shardRegistry.findIfExists("a:1");
                if (shard && shard->getName() == "s0" && Shard::findByReplicaSetName("rs0").getName() == "s0" &&
                    Shard::isShardHost("b:2"))
                    found.fetch_add(1);
                // The result is not checked: the call walks the whole registry while the other
                // thread adds and removes entries.
                std::vector<Shard> all;
                Shard::getAllShards(all);
            }
        });
    }
    // The writer touches s1 alone, under a new address each round, from rs1/c:1 to rs1/c:200. So
    // no look-up of s0 may ever miss, and 3 readers of 200 rounds must count 600 hits.
    threads.emplace_back([] {
        for (int round = 0; round < kRounds; ++round) {
            sharding_test::registerShard("s1", "rs1/c:" + std::to_string(round + 1));
            Shard::removeShard("s1");
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(found.load(), 3 * kRounds);
    // Any key of s1 left here would mean that a removal missed one of its keys.
    EXPECT_EQ(shardRegistryKeys(), (std::vector<std::string>{"a:1", "b:2", "rs0/a:1,b:2", "s0"}));
}

TEST(ShardTest, ValuesTextsAndEquality) {
    const Shard shard("s0", "h:1");
    EXPECT_EQ(shard.toString(), "s0:h:1");
    std::ostringstream out;
    out << shard;
    EXPECT_EQ(out.str(), "s0:h:1");
    EXPECT_TRUE(shard.ok());
    EXPECT_FALSE(Shard::EMPTY.ok());
    EXPECT_EQ(Shard(), Shard::EMPTY);
    // Two addresses with the same set name are equal even if their members differ; plain hosts
    // must match. The name must match in either case.
    EXPECT_EQ(Shard("s0", "rs/a:1"), Shard("s0", "rs/b:2"));
    EXPECT_NE(Shard("s0", "a:1"), Shard("s0", "b:2"));
    EXPECT_NE(Shard("s0", "a:1"), Shard("s1", "a:1"));
    // The name decides the order: a comes before b although its address z:1 is the greater.
    EXPECT_TRUE(Shard("a", "z:1") < Shard("b", "a:1"));
    // A comma list counts as a set even without a set name.
    EXPECT_EQ(Shard("s0", "a:1,b:2").getAddress().type(), ConnectionString::SET);
    EXPECT_EQ(Shard("s0", "a:1").getAddress().type(), ConnectionString::MASTER);

    // The unary plus turns each lambda into a plain function pointer, giving the braced list the
    // single element type it needs.
    for (const auto& check : {+[] { Shard::EMPTY.getName(); }, +[] { Shard::EMPTY.getConnString(); }}) {
        EXPECT_THROW(check(), AssertionException);
    }
}

TEST(ShardStatusTest, ReadsTheServerStatusReply) {
    const ShardStatus status(Shard("s0", "h:1"), fromjson("{mem: {mapped: 80.7}, writeBacksQueued: true, version: 'x'}"));
    EXPECT_EQ(status.mapped(), 80);
    EXPECT_TRUE(status.hasOpsQueued());
    EXPECT_EQ(status.toString(), "shard: s0:h:1 mapped: 80 writeLock: 0 version: x");
    // A reply without mem counts as 0 mapped, whereas writeBacksQueued and version are required,
    // as the loop below shows.
    EXPECT_EQ(ShardStatus(Shard(), fromjson("{writeBacksQueued: false, version: 'x'}")).mapped(), 0);
    // The status with less mapped memory, 1 against 80, comes first.
    EXPECT_TRUE(ShardStatus(Shard(), fromjson("{mem: {mapped: 1}, writeBacksQueued: false, version: ''}")) <
                status);
    // In turn: writeBacksQueued missing, writeBacksQueued a number instead of a boolean, and
    // version missing.
    for (const char* bad : {"{version: 'x'}", "{writeBacksQueued: 1, version: 'x'}", "{writeBacksQueued: true}"}) {
        try {
            ShardStatus(Shard(), fromjson(bad));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const DBException& e) {
            EXPECT_EQ(e.getCode(), 13111) << bad;
        }
    }
}

}  // namespace
}  // namespace telvo
