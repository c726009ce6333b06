// Fuzz target: untrusted bytes as a config server's catalog of one
// collection, as a shard's metadata loader reads it. Bytes that are not one
// valid document are no input; its "entry" field (when a document) is the
// config.collections entry of test.foo, else a sharded entry on {a: 1}; each
// document among the fields of its "chunks" field is a config.chunks
// document. A loopback config server answers the loader with them. The
// shard s0 loads the collection in full, then on top of an older metadata
// of one chunk, and carries a pending range over to each loaded instance.
// Every refusal is a Status; after a successful load each chunk's lower
// bound lies below its upper bound, no two chunks overlap, and each chunk's
// lower bound belongs to the shard. Anything else, a crash, an over-read or
// undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/metadata_loader.h"

namespace {

using namespace telvo;

const OID kEpoch("0123456789abcdef01234567");

// Answers a query of config.collections with the entry and one of
// config.chunks with the chunk documents, whatever they ask.
class FuzzedConfigServer {
public:
    FuzzedConfigServer() : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    void set(const BSONObj& entry, std::vector<BSONObj> chunks) {
        std::lock_guard<std::mutex> lk(_mutex);
        _entry = entry.getOwned();
        _chunks = std::move(chunks);
    }
    ConnectionString address() const {
        return ConnectionString(_server.hostAndPort());
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        std::lock_guard<std::mutex> lk(_mutex);
        LoopbackAnswer a;
        if (asked.ns == "config.collections")
            a.replies.push_back(client_test::replyFrame({_entry}));
        else if (asked.ns == "config.chunks")
            a.replies.push_back(client_test::replyFrame(_chunks));
        else
            a.replies.push_back(client_test::commandReply("{ok: 1, ismaster: true}"));
        return a;
    }

    std::mutex _mutex;
    BSONObj _entry;
    std::vector<BSONObj> _chunks;
    LoopbackTestServer _server;
};

FuzzedConfigServer& server() {
    static FuzzedConfigServer* const theServer = new FuzzedConfigServer;
    return *theServer;
}

void fail(const char* what, const BSONObj& input) {
    std::cerr << "shard_metadata: " << what << ": " << input.toString() << std::endl;
    std::abort();
}

void checkLoaded(const CollectionMetadata& metadata, const BSONObj& input) {
    const RangeList chunks = CollectionMetadataFiller::chunksOf(metadata);
    const BSONObj* previousUpper = nullptr;
    for (const auto& [min, max] : chunks) {
        if (min.woCompare(max) >= 0)
            fail("a loaded chunk is empty or inverted", input);
        if (previousUpper && previousUpper->woCompare(min) > 0)
            fail("loaded chunks overlap", input);
        if (!metadata.keyBelongsToMe(min))
            fail("a chunk's lower bound does not belong to the shard", input);
        previousUpper = &max;
    }
    if (metadata.getKeyPattern().isEmpty() && !chunks.empty())
        fail("an unsharded collection has chunks", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    telvo::fuzz::initLibrary();
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj input(bytes.get());

    BSONObj entry = fromjson("{_id: 'test.foo', key: {a: 1}, lastmod: new Date(1), "
                             "lastmodEpoch: ObjectId('0123456789abcdef01234567')}");
    if (input.getField("entry").type() == Object)
        entry = input.getObjectField("entry");
    std::vector<BSONObj> chunks;
    const BSONElement chunksField = input.getField("chunks");
    if (chunksField.type() == Object || chunksField.type() == Array) {
        for (BSONObjIterator it(chunksField.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            if (e.type() == Object)
                chunks.push_back(e.embeddedObject().getOwned());
        }
    }
    server().set(entry, chunks);

    const MetadataLoader loader(server().address());
    const ChunkVersion oldVersion(1, 0, kEpoch);
    const auto old = CollectionMetadataFiller::make(fromjson("{a: 1}"),
                                                    {{BSONObjBuilder().appendMinKey("a").obj(), fromjson("{a: 0}")}},
                                                    {}, oldVersion, oldVersion);
    const auto after = CollectionMetadataFiller::make(
        fromjson("{a: 1}"), {}, {{fromjson("{a: 0}"), fromjson("{a: 10}")}}, ChunkVersion(0, 0, kEpoch), oldVersion);
    const CollectionMetadata* const bases[] = {nullptr, old.get()};
    for (const CollectionMetadata* base : bases) {
        CollectionMetadata loaded;
        if (!loader.loadCollectionMetadata("test.foo", "s0", base, &loaded).isOK())
            continue;
        checkLoaded(loaded, input);
        (void)loaded.toBSON();
        (void)loaded.toString();
        (void)loader.carryPendingRanges(after.get(), &loaded);
    }
    return 0;
}
