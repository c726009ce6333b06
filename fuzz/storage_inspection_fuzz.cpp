// Fuzz target: the storage inspection commands over a damaged data
// directory. The input patches the small database's .ns file and data file
// (the patch format of fuzz_support.h); the patched pair goes into a scratch
// data directory, indexStats walks each index of "fuzz.withid" (plain and
// with the root and its children expanded) and storageDetails describes the
// extents of "fuzz.withid" and "fuzz.capped", all through the command
// dispatcher.
// The dispatcher turns the library's exceptions into error replies; any
// exception that still leaves it, a crash or a read outside a mapping is a
// finding. Every database is closed before the next input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/util/options/server_options.h"

namespace {

using namespace telvo;

const fuzz::SmallDatabase* baseFiles = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands exist only when their switches are set before start-up.
    serverGlobalParams.experimentalIndexStats = true;
    serverGlobalParams.experimentalStorageDetails = true;
    fuzz::initLibrary();
    const fuzz::ScratchDir base("storage-inspection-base");
    baseFiles = new fuzz::SmallDatabase(fuzz::writeSmallDatabase(base.path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch("storage-inspection");
    fuzz::installPatchedDatabase(*baseFiles, data, size, scratch);

    DBDirectClient client(DirectPrivilege::kInternal);
    for (const char* request : {"{indexStats: 'withid', index: '_id_'}",
                                "{indexStats: 'withid', index: 'n_1', expandNodes: [0, 1]}",
                                "{indexStats: 'withid', index: '_id_', expandNodes: [0, 0, 0]}",
                                "{storageDetails: 'withid', analyze: 'diskStorage', showRecords: true}",
                                "{storageDetails: 'withid', analyze: 'diskStorage', numberOfSlices: 7}",
                                "{storageDetails: 'capped', analyze: 'diskStorage', extent: 0, granularity: 512}",
                                "{storageDetails: 'withid', analyze: 'pagesInRAM', extent: 0, range: [100, 5000]}"}) {
        BSONObj reply;
        client.runCommand(fuzz::kSmallDatabaseName, fromjson(request), reply);
    }
    fuzz::closeDatabases(scratch.path().string());
    return 0;
}
