// Fuzz target: validate over a damaged database. The input patches the .ns
// file and data file of the small database that the library writes once at
// start-up (the patch format of fuzz_support.h); the patched pair goes into
// a scratch data directory and validate with full: true runs over each of
// its collections through the in-process client, as a user would run it.
// A damaged file must give an answer naming the damage or a failed
// command, never a crash, an over-read or an endless walk. Every database
// is closed before the next input.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

const fuzz::SmallDatabase* baseFiles = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    const fuzz::ScratchDir base("validate-base");
    baseFiles = new fuzz::SmallDatabase(fuzz::writeSmallDatabase(base.path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch("validate");
    fuzz::installPatchedDatabase(*baseFiles, data, size, scratch);

    DBDirectClient client(DirectPrivilege::kInternal);
    for (const char* collection : {"withid", "noid", "capped"}) {
        try {
            BSONObj reply;
            client.runCommand(fuzz::kSmallDatabaseName,
                              BSONObjBuilder().append("validate", collection).append("full", true).obj(), reply);
        } catch (const DBException&) {
        } catch (const std::filesystem::filesystem_error&) {
        }
    }
    fuzz::closeDatabases(scratch.path().string());
    return 0;
}
