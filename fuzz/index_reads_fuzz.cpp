// Fuzz target: the reads and writes of the B-tree indexes over damaged
// buckets. The input patches the small database's .ns file and data file
// (the patch format of fuzz_support.h); the patched pair goes into a scratch
// data directory, and through the in-process client "fuzz.withid" is read
// through each of its indexes (lookups of keys present and absent, a range
// scan forwards and backwards, a count and a distinct, which compare and
// decode the stored keys), then one entry is removed and one inserted.
// A damaged key or bucket must give a failed request, never a crash, an
// over-read or an endless walk. The insert allocates record space from the
// deleted lists, and a list link there that fails allocation's check ends
// the process by contract (fatal assertion 16469); so the insert is left
// out for an input whose lists hold such a link, or one that cannot be
// read, and made for every other. Removing frees space without that check.
// Every database is closed before the next input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

const fuzz::SmallDatabase* baseFiles = nullptr;

constexpr const char* kNs = "fuzz.withid";

// Runs one request, swallowing the refusals a damaged file may give.
void attempt(const std::function<void()>& request) {
    try {
        request();
    } catch (const DBException&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
}

void drain(DBDirectClient& client, const BSONObj& filter, const BSONObj& hint, int direction) {
    const std::string field = hint.firstElement().fieldName();
    auto cursor = client.query(kNs, Query(filter).hint(hint).sort(field, direction));
    while (cursor && cursor->more())
        cursor->next();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    const fuzz::ScratchDir base("index-reads-base");
    baseFiles = new fuzz::SmallDatabase(fuzz::writeSmallDatabase(base.path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch("index-reads");
    fuzz::installPatchedDatabase(*baseFiles, data, size, scratch);

    DBDirectClient client(DirectPrivilege::kInternal);
    // The documents hold _id 1 to 3 and n their squares.
    for (const char* field : {"_id", "n"}) {
        const BSONObj hint = BSONObjBuilder().append(field, 1).obj();
        for (int value : {1, 4, 5}) {
            attempt([&] { drain(client, BSONObjBuilder().append(field, value).obj(), hint, 1); });
        }
        const BSONObj range = BSONObjBuilder()
                                  .append(field, BSONObjBuilder().append("$gte", 1).append("$lt", 9).obj())
                                  .obj();
        attempt([&] { drain(client, range, hint, 1); });
        attempt([&] { drain(client, range, hint, -1); });
        attempt([&] {
            BSONObj reply;
            client.runCommand(fuzz::kSmallDatabaseName,
                              BSONObjBuilder().append("count", "withid").append("query", range).obj(), reply);
        });
        attempt([&] {
            BSONObj reply;
            client.runCommand(fuzz::kSmallDatabaseName,
                              BSONObjBuilder().append("distinct", "withid").append("key", field).obj(), reply);
        });
    }
    attempt([&] { client.remove(kNs, Query(fromjson("{n: 4}")), true); });
    if (fuzz::deletedListsPassAllocationCheck(fuzz::kSmallDatabaseName))
        attempt([&] { client.insert(kNs, fromjson("{_id: 7, n: 49, s: 'yyyyy'}")); });
    fuzz::closeDatabases(scratch.path().string());
    return 0;
}
