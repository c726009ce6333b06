// Helpers for tests that use the process's shard registry: empty it,
// register a shard without a config server, a server on loopback that
// plays the config server and shards, named to the registry as the
// catalog's config primary by FakeCatalog, and the fixture of a sharded
// collection's chunks. Test code only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo::sharding_test {

// The registry's keys in order.
inline std::vector<std::string> shardRegistryKeys() {
    BSONObjBuilder result;
    std::string errmsg;
    shardRegistry.getShardMap(result, errmsg);
    const BSONObj reply = result.obj();
    std::vector<std::string> keys;
    for (BSONObjIterator it(reply.getObjectField("map")); it.hasMore();)
        keys.push_back(it.next().fieldName());
    return keys;
}

// Erases every shard of the registry, the "config" entry included.
inline void clearShardRegistry() {
    for (const std::string& key : shardRegistryKeys()) {
        if (const ShardPtr shard = shardRegistry.findIfExists(key))
            shardRegistry.remove(shard->getName());
    }
}

// Registers the shard under its name and address keys.
inline Shard registerShard(const std::string& name, const std::string& addr) {
    const Shard shard(name, addr);
    shardRegistry.set(name, shard, true, true);
    return shard;
}

// A server on loopback that answers a query of a namespace with the
// documents it is given for it (none by default), a command given a reply
// of its own with that, "serverStatus" with its mapped value, and every
// other command with its command reply (ok). It keeps every command it
// received.
class FakeServer {
public:
    FakeServer()
        : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    void setDocuments(const std::string& ns, const std::vector<BSONObj>& docs) {
        std::lock_guard<std::mutex> lk(_mutex);
        _collections[ns] = docs;
    }
    void setShardDocuments(const std::vector<BSONObj>& docs) {
        setDocuments("config.shards", docs);
    }
    void setMapped(long long mapped) {
        std::lock_guard<std::mutex> lk(_mutex);
        _mapped = mapped;
    }
    void setCommandReply(const std::string& json) {
        std::lock_guard<std::mutex> lk(_mutex);
        _commandReply = json;
    }
    // The reply to the command named command, from extended JSON.
    void setReplyTo(const std::string& command, const std::string& json) {
        std::lock_guard<std::mutex> lk(_mutex);
        _repliesTo[command] = json;
    }
    std::string host() const {
        return _server.hostText();
    }
    LoopbackTestServer& loopback() {
        return _server;
    }
    // The commands received so far, in order.
    std::vector<client_test::Asked> commands() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _commands;
    }
    // The queries of ns received so far, in order.
    std::vector<client_test::Asked> queriesOf(const std::string& ns) const {
        std::lock_guard<std::mutex> lk(_mutex);
        std::vector<client_test::Asked> out;
        for (const client_test::Asked& asked : _queries)
            if (asked.ns == ns)
                out.push_back(asked);
        return out;
    }
    int shardQueries() const {
        return static_cast<int>(queriesOf("config.shards").size());
    }
    int statusProbes() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _statusProbes;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer a;
        const bool isCommand = asked.ns.size() > 5 && asked.ns.compare(asked.ns.size() - 5, 5, ".$cmd") == 0;
        if (isCommand)
            _commands.push_back(asked);
        if (!isCommand) {
            _queries.push_back(asked);
            a.replies.push_back(client_test::replyFrame(_collections[asked.ns]));
        } else if (const auto own = _repliesTo.find(asked.command()); own != _repliesTo.end()) {
            a.replies.push_back(client_test::commandReply(own->second));
        } else if (asked.command() == "serverStatus") {
            ++_statusProbes;
            BSONObjBuilder reply;
            reply.append("ok", 1);
            BSONObjBuilder mem(reply.subobjStart("mem"));
            mem.append("mapped", _mapped);
            mem.done();
            reply.appendBool("writeBacksQueued", false);
            reply.append("version", "x");
            a.replies.push_back(client_test::replyFrame({reply.obj()}));
        } else if (asked.command() == "isMaster" || asked.command() == "ismaster") {
            a.replies.push_back(client_test::commandReply("{ok: 1, ismaster: true}"));
        } else {
            a.replies.push_back(client_test::commandReply(_commandReply));
        }
        return a;
    }

    mutable std::mutex _mutex;
    std::map<std::string, std::vector<BSONObj>> _collections;
    std::vector<client_test::Asked> _queries;
    std::vector<client_test::Asked> _commands;
    std::map<std::string, std::string> _repliesTo;
    long long _mapped = 0;
    std::string _commandReply = "{ok: 1}";
    int _statusProbes = 0;
    LoopbackTestServer _server;
};

// The catalog's config primary is the fake server.
class FakeCatalog : public CatalogFace {
public:
    explicit FakeCatalog(std::string address) : _address(std::move(address)) {}
    std::string configPrimaryAddress() override {
        return _address;
    }

private:
    std::string _address;
};

// The chunks of test.foo sharded on {a: 1}: shards s0 (h:1) and s1 (h:2)
// registered, and an empty config.shards behind the registry for the
// look-ups that miss. The registry is emptied at both ends.
class ShardedCollectionTest : public ::testing::Test {
protected:
    ShardedCollectionTest()
        : _catalog(_config.host()), _manager("test.foo", ShardKeyPattern(BSONObjBuilder().append("a", 1).obj()), false) {
        clearShardRegistry();
        registerShard("s0", "h:1");
        registerShard("s1", "h:2");
    }
    ~ShardedCollectionTest() override {
        clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
    }

    FakeServer _config;
    unittest::ScopedHook<CatalogFace, FakeCatalog> _catalog;
    ChunkManager _manager;
};

}  // namespace telvo::sharding_test
