// Database-level file operations on open databases: dropping one database
// or all but "local", repairing a database by cloning it into fresh files
// and swapping those in, and the text of the current database context for
// log lines. The per-file operations they use live in repair_database.h.
//
// Callers hold the write lock of the database (dropAllDatabasesExceptLocal
// takes the global write lock itself); with journaling on, the journal
// truncation these operations start needs the global write lock. Repairs run
// one at a time in the process (inDBRepair).
#pragma once

#include <string>

namespace telvo {

// Drops the current context's database, which must be db: its pending
// writes are made durable, it is closed and its files are deleted.
// UserException 12586 while a background operation runs on it.
void dropDatabase(const std::string& db);

// Drops every database of the data directory except "local".
void dropAllDatabasesExceptLocal();

// Rebuilds the database (the part of dbName before any '.') from a clone of
// itself in a reserved directory under the repair path. True on success;
// false with errmsg when there is too little free space or the clone
// failed, leaving the database's own files untouched. With backup the old
// files are kept there as "<file>.bak"; with preserveClonedFilesOnFailure a
// failed clone stays there.
bool repairDatabase(std::string dbName,
                    std::string& errmsg,
                    bool preserveClonedFilesOnFailure = false,
                    bool backupOriginalFiles = false);

// "<database> <namespace> " for the current context, or "" when the thread
// has no client, context or database.
std::string dbContextText();

}  // namespace telvo
