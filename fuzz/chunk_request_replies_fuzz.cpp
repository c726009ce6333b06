// Fuzz target: untrusted bytes as a shard's reply to the router's chunk
// requests ("splitVector", "splitChunk", "datasize"). Bytes that are not one
// valid document are no reply (the connection refuses them before the
// router reads them); a valid one is read every way the router reads those
// replies: its split points, its first split point, the move it suggests
// and its data size. A refusal is an exception of the database family;
// every split point read is a document of its own that outlives the reply,
// and every split point read one by one is one the whole read gives too.
// A crash, an over-read, undefined behaviour or a broken promise is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk_request_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    std::vector<BSONObj> splitPoints;
    std::optional<BSONObj> first;
    bool allRead = false;
    bool firstRead = false;
    {
        const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
        if (!bytes)
            return 0;
        const BSONObj reply(bytes.get());
        try {
            appendSplitKeys(reply, splitPoints);
            allRead = true;
        } catch (const DBException&) {
        }
        try {
            first = firstSplitKey(reply);
            firstRead = true;
        } catch (const DBException&) {
        }
        if (const std::optional<SuggestedMigration> migration = suggestedMigration(reply)) {
            (void)migration->min.toString();
            (void)migration->max.toString();
        }
        (void)dataSizeFromReply(reply);
    }
    // The reply's bytes are gone: what was read must stand on its own.
    for (const BSONObj& point : splitPoints)
        (void)point.toString();
    if (allRead && firstRead) {
        if (first.has_value() != !splitPoints.empty())
            std::abort();
        if (first && !first->binaryEqual(splitPoints.front()))
            std::abort();
    }
    return 0;
}
