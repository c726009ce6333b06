// storageGlobalParams: the process-wide storage settings, read by the
// storage layer, the journal and the catalog: where the data lives, how
// files are sized and preallocated, whether journaling is on, and the sync
// delay. It is a static object with the defaults below, built before the
// entry point; a program's option handling writes its fields before any
// other thread runs, and the server parameters "notablescan" and
// "syncdelay" may change two of them afterwards.
#pragma once

#include <string>

namespace telvo {

struct StorageGlobalParams {
    StorageGlobalParams();

    std::string dbpath;
    // Each database in a subdirectory named after it.
    bool directoryperdb = false;
    // Where repairs write; a copy of the default dbpath, not updated when
    // dbpath changes.
    std::string repairPath;
    // Bytes of a new namespace file; at least 1 MB.
    unsigned lenForNewNsFiles = 16 * 1024 * 1024;
    bool preallocJournal = true;
    bool preallocDataFiles = false;
    // Data files of a quarter of their normal sizes, and smaller journal files.
    bool smallfiles = false;
    // Queries that would scan a whole collection are refused.
    bool noTableScan = false;
    // Journaling on.
    bool dur = true;
    // Group-commit interval in milliseconds; 0: the journal's own default.
    unsigned journalCommitInterval = 0;
    // The journal's debugging options (bit set of DurOptions).
    enum DurOptions {
        DurDumpRecovery = 1,     // log each journal entry during recovery
        DurVerifyOnly = 2,       // recovery reads the journal but writes nothing
        DurParanoid = 8,         // compare the private and shared views after each commit
        DurAlwaysRemap = 32,     // remap the private views on every commit cycle
        DurSkipSpaceCheck = 64,  // no free-space check before preallocating journal files
    };
    int durOptions = 0;
    // The per-database data-file quota is enforced.
    bool quota = false;
    int quotaFiles = 8;
    // Seconds; the value of the server parameter "syncdelay".
    double syncdelay = 60.0;
    bool useIndexHints = true;
    // Existing data files are mapped with the advice that their pages are
    // read at random, so that a fault reads in its own page and none
    // around it: for a process that reads only a few scattered pages of
    // each data file (the upgrade check), which reading around would fill
    // memory with pages it never reads, at the expense of the namespace
    // files it reads whole.
    bool randomAccessDataFiles = false;
};

extern StorageGlobalParams storageGlobalParams;

bool isJournalEnabled();
void setJournalCommitInterval(unsigned ms);
unsigned getJournalCommitInterval();

}  // namespace telvo
