/*
 * Drops and repairs whole databases by closing them and working on their files. Both operations
 * follow one order: check that nothing forbids the work, bring pending writes to disk and empty
 * the journal, close the database, and only then touch its files. A repair clones the database
 * into a reserved directory first and swaps the files afterwards, so a failure up to the end of
 * the clone leaves the originals where they were. The process-wide inDBRepair flag is held for the
 * length of a repair.
 */
#include "telvo/db/catalog/pdfile.h"

#include <filesystem>
#include <vector>

#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/catalog/repair_cloner.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/util/options/server_options.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file.h"
#include "telvo/util/mmap.h"

namespace telvo {

namespace fs = std::filesystem;

namespace {

// Clears inDBRepair however the repair ends.
class RepairFlag {
public:
    RepairFlag() {
        // Raised before the flag is set. A constructor that throws gets no destructor call, so a
        // refused second repair does not clear the flag of the one still running.
        verify(!inDBRepair);
        inDBRepair = true;
    }
    ~RepairFlag() {
        inDBRepair = false;
    }
    RepairFlag(const RepairFlag&) = delete;
    RepairFlag& operator=(const RepairFlag&) = delete;
};

// Takes the line of its caller, so that runFileStep is given the place that wanted the removal and
// not this helper.
void removeDirectory(const std::string& path, int line) {
    runFileStep([&] { fs::remove_all(path); }, TELVO_SOURCE_FILE, line);
}

// Clones dbName from this server into reservedPath and closes the clone.
// False with the cloner's message when it failed; an exception thrown by
// the clone leaves no database open on the reserved path.
bool cloneIntoReserved(const std::string& dbName, const std::string& reservedPath, std::string& cloneError) {
    Client::Context ctx(dbName, reservedPath);
    // The clone has to start from an empty database; an existing one here would mean that the
    // reserved directory was not new.
    verify(ctx.justCreated());

    bool ok = false;
    try {
        ok = repairCloner().cloneForRepair(ctx, dbName, cloneError);
    } catch (...) {
        // Closed before the exception travels on, because the caller may go on to remove the
        // directory the clone lives in.
        Database::closeDatabase(dbName, reservedPath);
        throw;
    }
    Database::closeDatabase(dbName, reservedPath);
    return ok;
}

}  // namespace

void dropDatabase(const std::string& db) {
    LOG(1) << "dropDatabase " << db;
    Lock::assertWriteLocked(db);
    Client::Context* context = cc().getContext();
    Database* d = context ? context->db() : nullptr;
    verify(d);
    verify(d->name() == db);

    // Comes before the audit entry and the flush, so a refused drop leaves no trace and changes
    // nothing.
    BackgroundOperation::assertNoneForDatabase(db);
    catalogAudit().dropDatabase(db);

    // Emptied while the data files still exist, so that the journal holds no writes for files that
    // are about to go.
    getDur().syncDataAndTruncateJournal();

    // d is gone after this call, which is why the next line uses db.
    Database::closeDatabase(d->name(), d->path());
    _deleteDataFiles(db);
}

void dropAllDatabasesExceptLocal() {
    Lock::GlobalWrite lk;

    std::vector<std::string> names;
    // Finds closed databases as well as open ones. The count logged below includes "local" if it
    // is there, although that one is skipped.
    collectDatabaseNames(names);
    if (names.empty())
        return;
    log() << "dropAllDatabasesExceptLocal " << names.size();

    for (const std::string& name : names) {
        if (name == "local")
            continue;
        // Opens the database if necessary and makes it current, as dropDatabase() insists on.
        Client::Context ctx(name);
        dropDatabase(name);
    }
}

bool repairDatabase(std::string dbName,
                    std::string& errmsg,
                    bool preserveClonedFilesOnFailure,
                    bool backupOriginalFiles) {
    const RepairFlag repairing;

    // "test.c" becomes "test"; without a '.' find() gives npos and the name stays whole.
    dbName = dbName.substr(0, dbName.find('.'));
    log() << "repairDatabase " << dbName;

    Client::Context* current = cc().getContext();
    verify(current && current->db());
    verify(current->db()->name() == dbName);
    // The closing and the file moves below work on dbpath, so a database opened from elsewhere
    // must not get this far.
    verify(current->db()->path() == storageGlobalParams.dbpath);
    BackgroundOperation::assertNoneForDatabase(dbName);

    getDur().syncDataAndTruncateJournal();

    const std::int64_t totalSize = dbSize(dbName);
    const std::int64_t freeSize = File::freeSpace(storageGlobalParams.repairPath);
    // A negative figure means that the free space is unknown, and the check is then skipped. Free
    // space equal to the size is accepted.
    if (freeSize > -1 && freeSize < totalSize) {
        errmsg = "Cannot repair database " + dbName + " having size: " + std::to_string(totalSize) +
            " (bytes) because free disk space is: " + std::to_string(freeSize) + " (bytes)";
        log() << errmsg;
        return false;
    }

    // Placed before the reserved directory is created, so an interrupt at this point leaves
    // nothing behind.
    killCurrentOp.checkForInterrupt();

    const std::string reservedPath =
        uniqueReservedPath((preserveClonedFilesOnFailure || backupOriginalFiles) ? "backup" : "_tmp");
    runFileStep([&] { fs::create_directory(reservedPath); }, TELVO_SOURCE_FILE, __LINE__);

    std::string cloneError;
    bool cloned = false;
    try {
        cloned = cloneIntoReserved(dbName, reservedPath, cloneError);
    } catch (const DBException& e) {
        // Joins the path of a clone that merely returned false, so both get the same message and
        // cleanup. Other exception types pass through.
        cloneError = e.toString();
    }

    // The clone must be on disk before the originals are moved, since it is about to become the
    // copy that counts.
    getDur().syncDataAndTruncateJournal();
    TelvoFile::flushAll(true);

    if (!cloned) {
        errmsg = "clone failed for " + dbName + " with error: " + cloneError;
        log() << errmsg;
        if (!preserveClonedFilesOnFailure)
            removeDirectory(reservedPath, __LINE__);
        return false;
    }

    {
        // The original is closed only now, after the clone has succeeded; its files cannot be
        // moved while it is open. It stays closed when the repair returns.
        Client::Context ctx(dbName);
        Database::closeDatabase(dbName, storageGlobalParams.dbpath);
    }

    // The old files are moved aside, not deleted, and go only once the
    // repaired ones are in place: a crash at any point leaves one complete
    // copy, the clone or the old files, in the reserved directory.
    runFileStep([&] { _renameForBackup(dbName, reservedPath); }, TELVO_SOURCE_FILE, __LINE__);
    if (!backupOriginalFiles) {
        runFileStep([&] { fs::create_directory(fs::path(storageGlobalParams.dbpath) / dbName); },
                    TELVO_SOURCE_FILE, __LINE__);
    }

    runFileStep([&] { _replaceWithRecovered(dbName, reservedPath); }, TELVO_SOURCE_FILE, __LINE__);

    // The old files lie in this directory by now, so this is the step that deletes them.
    // preserveClonedFilesOnFailure has no say here, because the repair has succeeded.
    if (!backupOriginalFiles)
        removeDirectory(reservedPath, __LINE__);
    return true;
}

// Checks client, context and database in turn, so it can be used on a thread that has none of
// them. The result ends in a space so that log text can follow directly: "test test.c ".
std::string dbContextText() {
    Client* client = currentClient();
    if (!client)
        return "";
    Client::Context* context = client->getContext();
    if (!context || !context->db())
        return "";
    return context->db()->name() + ' ' + context->ns() + ' ';
}

}  // namespace telvo
