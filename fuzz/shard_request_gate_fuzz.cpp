// Fuzz target: untrusted bytes as one received wire frame handed to the
// shard's request version gate, on a router's connection whose declared
// version of "test.c" is stale and whose router has a server id, so that a
// frame naming that collection is answered (a query) or queued as a
// writeback (a write). The gate must read nothing outside the frame: a frame
// whose body holds no reserved word and terminated namespace passes through
// to the dispatcher, a refused one ends in a database exception, and a
// query's reply is a whole stale-configuration reply. The router's queue is
// emptied after each input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/instance.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/request_version_gate.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/s/shard/writeback.h"
#include "telvo/util/net/message.h"

namespace {

const telvo::OID kRouterId("5a0000000000000000000f01");

void setUpShard() {
    using namespace telvo;
    fuzz::initLibrary();
    shardingState.enable("cfg.example:27019");
    shardingState.setShardName("shard0000");
    const RangeList chunks{{sharding_test::minKeyA(), sharding_test::maxKeyA()}};
    const OID epoch("5a0000000000000000000f02");
    std::shared_ptr<CollectionMetadata> metadata(CollectionMetadataFiller::make(
        fromjson("{a: 1}"), chunks, RangeList(), ChunkVersion(2, 0, epoch), ChunkVersion(2, 0, epoch)));
    shardingState.setMetadataLoadForTesting(
        [metadata](const std::string&, const std::string&, const CollectionMetadata*,
                   std::shared_ptr<CollectionMetadata>* loaded) {
            *loaded = metadata;
            return Status::OK();
        });
    ChunkVersion latest;
    if (!shardingState.refreshMetadataNow("test.c", &latest).isOK())
        std::abort();
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(true);
    info->setServerId(kRouterId);
    info->setVersion("test.c", ChunkVersion(1, 0, epoch));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    static const bool ready = (setUpShard(), true);
    (void)ready;
    if (size < static_cast<std::size_t>(kMsgHeaderSize) || size > static_cast<std::size_t>(kMaxMessageSizeBytes))
        return 0;
    char* frame = static_cast<char*>(std::malloc(size));
    std::memcpy(frame, data, size);
    Message m(frame, true);
    m.header()->setLen(static_cast<int>(size));
    DbResponse response;
    try {
        const bool handled = handlePossibleShardedMessage(m, &response);
        if (handled && m.operation() == dbQuery) {
            QueryResult reply(response.response->singleData());
            if (reply.nReturned() != 1 || (reply.resultFlags() & ResultFlag_ShardConfigStale) == 0)
                std::abort();
            (void)BSONObj(reply.data()).toString();
        }
    } catch (const DBException&) {
    }
    const auto queue = writeBackManager.queueFor(kRouterId.toString());
    BSONObj queued;
    while (queue->queue.popWithin(queued, 0))
        (void)queued.toString();
    return 0;
}
