/*
 * Holds the single settings object, gives access to its journal fields through small functions,
 * and registers two other fields as server parameters under their public names.
 */
#include "telvo/db/storage/storage_options.h"

#include "telvo/util/options/server_parameters.h"

namespace telvo {

namespace {

// The default data directory of this platform.
constexpr char kDefaultDbPath[] = "/data/db/";

}  // namespace

// repairPath copies dbpath, which works because members are initialised in the order they are
// declared; dbpath must stay declared before it.
StorageGlobalParams::StorageGlobalParams() : dbpath(kDefaultDbPath), repairPath(dbpath) {}

// Defined above the parameters that take addresses of its fields, so it is constructed before
// them.
StorageGlobalParams storageGlobalParams;

bool isJournalEnabled() {
    return storageGlobalParams.dur;
}

void setJournalCommitInterval(unsigned ms) {
    storageGlobalParams.journalCommitInterval = ms;
}

unsigned getJournalCommitInterval() {
    return storageGlobalParams.journalCommitInterval;
}

namespace {

// The template argument has to match the type of the field whose address is passed.
ExportedServerParameter<bool> noTableScanParameter(ServerParameterSet::getGlobal(),
                                                   "notablescan",
                                                   &storageGlobalParams.noTableScan,
                                                   true,
                                                   true);

ExportedServerParameter<double> syncDelayParameter(ServerParameterSet::getGlobal(),
                                                   "syncdelay",
                                                   &storageGlobalParams.syncdelay,
                                                   true,
                                                   true);

}  // namespace

}  // namespace telvo
