#include "telvo/s/routing/shard_version.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using sharding_test::clearShardRegistry;
using sharding_test::FakeCatalog;
using sharding_test::FakeServer;
using sharding_test::registerShard;
using unittest::thrownException;

// A catalog whose config servers are set up as cfg:1.
class SetUpCatalog : public FakeCatalog {
public:
    using FakeCatalog::FakeCatalog;
    std::string modelServer() override {
        return "cfg:1";
    }
};

// A shard s0 on loopback, registered at its address, and a pooled
// connection to it.
class SendShardVersionTest : public ::testing::Test {
protected:
    SendShardVersionTest() {
        clearShardRegistry();
        registerShard("s0", _shard.host());
    }
    ~SendShardVersionTest() override {
        clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
    }

    // The setShardVersion requests the shard received.
    std::vector<BSONObj> requests() const {
        std::vector<BSONObj> out;
        for (const client_test::Asked& asked : _shard.commands()) {
            EXPECT_EQ(asked.ns, "admin.$cmd");
            out.push_back(asked.query);
        }
        return out;
    }
    BSONObj expectedRequest(const ChunkVersion& version, bool authoritative) const {
        BSONObjBuilder b;
        b.append("setShardVersion", "test.foo").append("configdb", "cfg:1");
        b.appendTimestamp("version", version.combined());
        b.append("versionEpoch", version.epoch());
        b.append("serverID", OID());
        if (authoritative)
            b.appendBool("authoritative", true);
        b.append("shard", "s0").append("shardHost", _shard.host());
        return b.obj();
    }

    FakeServer _config;
    FakeServer _shard;
};

TEST_F(SendShardVersionTest, TheRequestCarriesTheVersionTheConfigServersAndTheShard) {
    unittest::ScopedHook<CatalogFace, SetUpCatalog> catalog(_config.host());
    OID epoch;
    epoch.init();
    struct Case {
        ChunkVersion version;
        bool authoritative;
    };
    const std::vector<Case> cases = {{ChunkVersion(0, 0, OID()), true}, {ChunkVersion(3, 2, epoch), false}};
    for (const Case& c : cases) {
        ScopedDbConnection conn(_shard.host());
        BSONObj reply;
        EXPECT_TRUE(sendShardVersion(conn.connection(), "test.foo", c.version, nullptr, c.authoritative, reply));
        EXPECT_TRUE(reply.binaryEqual(fromjson("{ok: 1}"))) << reply;
        conn.done();
        const std::vector<BSONObj> sent = requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent.back().binaryEqual(expectedRequest(c.version, c.authoritative))) << sent.back();
    }
}

TEST_F(SendShardVersionTest, ARefusalIsFalseWithTheShardsReply) {
    unittest::ScopedHook<CatalogFace, SetUpCatalog> catalog(_config.host());
    _shard.setReplyTo("setShardVersion", "{ok: 0, errmsg: 'refused'}");
    ScopedDbConnection conn(_shard.host());
    BSONObj reply;
    EXPECT_FALSE(sendShardVersion(conn.connection(), "test.foo", ChunkVersion(), nullptr, true, reply));
    EXPECT_TRUE(reply.binaryEqual(fromjson("{ok: 0, errmsg: 'refused'}"))) << reply;
    conn.done();
}

TEST_F(SendShardVersionTest, TheDebugLineNamesTheShardTheNamespaceAndTheRequest) {
    unittest::ScopedHook<CatalogFace, SetUpCatalog> catalog(_config.host());
    ScopedDbConnection conn(_shard.host());
    BSONObj reply;
    unittest::LogLevel debug(1);
    unittest::LogCapture logs;
    sendShardVersion(conn.connection(), "test.foo", ChunkVersion(), nullptr, false, reply);
    conn.done();
    const std::string line = "    setShardVersion  s0 " + _shard.host() + "  test.foo  " +
                             expectedRequest(ChunkVersion(), false).toString() + " ";
    EXPECT_EQ(logs.count(line), 1) << line;
}

TEST_F(SendShardVersionTest, NothingIsSentWithoutTheShardOrTheConfigServers) {
    {
        // The registry's reload finds no shard on the config server.
        unittest::ScopedHook<CatalogFace, SetUpCatalog> catalog(_config.host());
        clearShardRegistry();
        ScopedDbConnection conn(_shard.host());
        BSONObj reply;
        const auto thrown = thrownException(
            [&] { sendShardVersion(conn.connection(), "test.foo", ChunkVersion(), nullptr, true, reply); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 13129);
        EXPECT_EQ(thrown->message, "can't find shard for: " + _shard.host());
        conn.done();
        registerShard("s0", _shard.host());
    }
    {
        unittest::ScopedHook<CatalogFace, FakeCatalog> catalog(_config.host());
        ScopedDbConnection conn(_shard.host());
        BSONObj reply;
        const auto thrown = thrownException(
            [&] { sendShardVersion(conn.connection(), "test.foo", ChunkVersion(), nullptr, true, reply); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 10190);
        EXPECT_EQ(thrown->message, "ConfigServer not setup");
        conn.done();
    }
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace telvo
