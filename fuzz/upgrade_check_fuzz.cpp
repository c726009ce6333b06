// Fuzz target: the upgrade check's open path over a corrupt data directory.
// The input patches the .ns file and data file of a small database that the
// library writes once at start-up (see fuzz_support.h for the patch
// format); the patched pair goes into a scratch data directory and the
// admin tool's check runs over it in-process, through the function the
// tool's run calls, with the library's exceptions caught as the tool's
// road catches them. Every database is closed before the next input.
// Nothing may crash, read outside a mapping or write outside the directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/tools/admin_tool.h"
#include "telvo/tools/tool_options.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

const fuzz::SmallDatabase* baseFiles = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    const fuzz::ScratchDir base("upgrade-base");
    baseFiles = new fuzz::SmallDatabase(fuzz::writeSmallDatabase(base.path()));
    // The tool's own storage settings: it has no small-files option.
    storageGlobalParams.smallfiles = false;
    // Direct mode: the tool's road has taken the directory's lock file.
    toolGlobalParams.useDirectClient = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir scratch("upgrade");
    fuzz::writePatchedSmallDatabase(*baseFiles, data, size, scratch);

    AdminTool tool;
    try {
        tool.runUpgradeCheck();
    } catch (const DBException&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    fuzz::closeDatabases(scratch.path().string());
    return 0;
}
