// Fuzz target: untrusted bytes as a config server's chunk documents, as a
// router's chunk-manager load reads them from config.chunks. Bytes that are
// not one valid document are no input; each embedded document among the
// fields of a valid one is one chunk document of the reply. Each is built
// into a chunk on its own, and the whole reply is applied by the chunk
// manager's diff tracker to a collection held as one chunk over the whole
// key space. Every refusal is an exception of the database family; after
// any outcome each map entry must be keyed by its chunk's maximum. The map
// that results is then laid out as a route table and every chunk's bounds
// are routed through it. Anything else, a crash, an over-read or undefined
// behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/chunk_route_table.h"
#include "telvo/s/routing/cm_config_diff_tracker.h"
#include "telvo/s/routing/shard.h"

namespace {

using namespace telvo;

const OID kEpoch("0123456789abcdef01234567");

const ChunkManager& manager() {
    static const ChunkManager* const theManager = [] {
        shardRegistry.set("s0", Shard("s0", "h:1"), true, true);
        shardRegistry.set("s1", Shard("s1", "rs1/a:1,b:2"), true, true);
        return new ChunkManager("test.foo", ShardKeyPattern(fromjson("{a: 1}")), false);
    }();
    return *theManager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    telvo::fuzz::initLibrary();
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj reply(bytes.get());
    const ChunkManager& cm = manager();

    std::vector<BSONObj> docs;
    for (BSONObjIterator it(reply); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.type() != Object)
            continue;
        docs.push_back(e.embeddedObject());
        try {
            Chunk chunk(&cm, e.embeddedObject());
            (void)chunk.id();
            (void)chunk.toString();
        } catch (const DBException&) {
        }
    }

    CMConfigDiffTracker::RangeMap map;
    const ChunkPtr whole = std::make_shared<const Chunk>(&cm, cm.getShardKey().minBound(), cm.getShardKey().maxBound(),
                                                         Shard::findIfExists("s0"), ChunkVersion(1, 0, kEpoch));
    map[whole->getMax()] = whole;
    ChunkVersion version(1, 0, kEpoch);
    CMConfigDiffTracker::MaxShardVersionMap shardVersions{{whole->getShard(), version}};
    CMConfigDiffTracker tracker(&cm);
    tracker.attach(cm.getns(), map, version, shardVersions);
    client_test::DocumentsCursor cursor(std::move(docs));
    try {
        tracker.calculateConfigDifference(cursor);
    } catch (const DBException&) {
    }
    for (const auto& [key, chunk] : map) {
        if (key.woCompare(chunk->getMax()) != 0) {
            std::cerr << "config_chunks: an entry is not keyed by its chunk's maximum: " << reply.toString()
                      << std::endl;
            std::abort();
        }
    }
    const ChunkRouteTable routes(cm.getShardKey(), map);
    if (routes.usable()) {
        for (const auto& entry : map) {
            for (const BSONObj* bound : {&entry.second->getMin(), &entry.second->getMax()}) {
                ShardKeyView key;
                if (cm.getShardKey().viewOfKey(*bound, &key)) {
                    (void)routes.upperBound(key);
                    (void)key.compareTo(entry.first);
                }
            }
        }
    }
    return 0;
}
