/*
 * Walks the files of one database, the ".ns" file and then the numbered ones, and applies one
 * FileOp to each. Deleting, backing up, replacing and measuring differ mainly in the operation
 * they choose and the directory they walk. The database name is checked before a file is touched,
 * and an exception from an operation leaves the walk as a numbered message assertion, so the files
 * after it are not visited.
 */
#include "telvo/db/storage/repair_database.h"

#include <exception>
#include <filesystem>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/file_allocator.h"

namespace telvo {

namespace fs = std::filesystem;

TELVO_FAIL_POINT_DEFINE(repairFileMoveFail);

namespace {

constexpr int kMissingFileNumbersBeforeStop = 10;

// A null e stands for a thrown value of no known type. The file and line reported are those of the
// catching place, not of the throw.
[[noreturn]] void failCaught(const std::exception* e, const char* file, int line) {
    if (!e)
        massertFailed(10437, "unknown exception");
    massertFailed(13294, std::string("caught exception: ") + e->what() + ' ' + file + ' ' + std::to_string(line));
}

bool applyCatching(FileOp& fo, const std::string& path) {
    try {
        return fo.apply(path);
    } catch (const std::exception& e) {
        failCaught(&e, TELVO_SOURCE_FILE, __LINE__);
    } catch (...) {
        failCaught(nullptr, TELVO_SOURCE_FILE, __LINE__);
    }
}

// The directory that holds the database's files under path.
fs::path databaseDirectory(const std::string& database, const std::string& path) {
    fs::path dir(path);
    if (storageGlobalParams.directoryperdb)
        dir /= database;
    return dir;
}

}  // namespace

bool deleter::apply(const std::string& path) {
    // remove answers false for a path that does not exist, which is just what FileOp asks of
    // apply.
    return fs::remove(path);
}

bool MoveIntoDirectory::apply(const std::string& path) {
    const fs::path from(path);
    if (!fs::exists(from))
        return false;
    // With the suffix ".bak", "d.0" becomes "d.0.bak"; this is also the name the fail point's
    // "target" is compared with.
    const std::string targetName = from.filename().string() + _suffix;
    ScopedFailPoint failMove(&repairFileMoveFail);
    // Thrown before the move, so the source file is still in place, and with the type a real
    // file-system failure has, so it takes the same way through the callers' handlers.
    if (failMove.checkOnce() && failMove.getData().getField("target").str() == targetName)
        throw fs::filesystem_error("repairFileMoveFail", from, std::make_error_code(std::errc::io_error));
    renameOrCopyFile(path, (fs::path(_target) / targetName).string());
    return true;
}

bool SizeCheck::apply(const std::string& path) {
    if (!fs::exists(path))
        return false;
    _size += static_cast<std::int64_t>(fs::file_size(path));
    return true;
}

void renameOrCopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    // The error_code form does not throw for a failed rename, which lets the copy below have its
    // try.
    fs::rename(from, to, ec);
    if (!ec)
        return;
    fs::copy_file(from, to, fs::copy_options::none);
    // Reached only after the copy succeeded; a copy that throws leaves the source where it was.
    fs::remove(from);
}

void assertDatabaseNameIsFileSafe(const std::string& database) {
    // The explicit length 4 keeps the NUL in the set, as a plain literal would end before it.
    // Refusing every '.' also rules out "." and "..".
    const bool safe = !database.empty() && database.find_first_of(std::string("./\\\0", 4)) == std::string::npos;
    uassert(17501, "invalid database name for a file operation: " + database, safe);
}

void runFileStep(const std::function<void()>& step, const char* file, int line) {
    try {
        step();
    } catch (const DBException&) {
        // Passes assertions on with their own code, which the handlers below would replace with
        // 13294 or 10437.
        throw;
    } catch (const std::exception& e) {
        failCaught(&e, file, line);
    } catch (...) {
        failCaught(nullptr, file, line);
    }
}

void _applyOpToDataFiles(const std::string& database, FileOp& fo, bool afterAllocator,
                         const std::string& path) {
    assertDatabaseNameIsFileSafe(database);
    if (afterAllocator)
        FileAllocator::get()->waitUntilIdle();
    const fs::path dir = databaseDirectory(database, path);

    const std::string nsFile = (dir / (database + ".ns")).string();
    if (applyCatching(fo, nsFile)) {
        LOG(2) << fo.op() << " file " << nsFile;
    }

    // The allowance covers the whole walk and is not refilled when a file is found. With d.0, d.1
    // and d.3, number 2 lowers it to 9, and numbers 4 to 12 use up the rest, so the walk stops at
    // 12. With no numbered files it stops at 9.
    int extra = kMissingFileNumbersBeforeStop;
    int i = 0;
    for (; i <= DiskLoc::MaxFiles; ++i) {
        const std::string dataFile = (dir / (database + '.' + std::to_string(i))).string();
        if (applyCatching(fo, dataFile)) {
            // Numbered files are logged only once a gap has been crossed.
            if (extra != kMissingFileNumbersBeforeStop) {
                LOG(1) << fo.op() << " file " << dataFile;
                LOG(1) << "  _applyOpToDataFiles() warning: extra == " << extra;
            }
        } else if (--extra <= 0) {
            break;
        }
    }
    // Holds when the loop was left by the break; running through all numbers would leave i at
    // MaxFiles + 1.
    verify(i <= DiskLoc::MaxFiles);
}

void _deleteDataFiles(const std::string& database) {
    // Must come before remove_all below: an empty name would make the path the data directory
    // itself.
    assertDatabaseNameIsFileSafe(database);
    if (!storageGlobalParams.directoryperdb) {
        deleter d;
        _applyOpToDataFiles(database, d, true, storageGlobalParams.dbpath);
        return;
    }
    // The walk, which otherwise does this wait, is not used for a whole directory.
    FileAllocator::get()->waitUntilIdle();
    try {
        fs::remove_all(fs::path(storageGlobalParams.dbpath) / database);
    } catch (const fs::filesystem_error& e) {
        massertFailed(14043, std::string("delete data files with a directoryperdb caught exception exception: ") +
                                 e.what());
    } catch (...) {
        massertFailed(14044, "unknown exceptiondelete data files with a directoryperdb");
    }
}

void _renameForBackup(const std::string& database, const std::string& reservedPath) {
    // Neither move creates its target directory, so it must exist before the call; with one
    // directory per database that includes the database's subdirectory.
    Renamer renamer(databaseDirectory(database, reservedPath).string());
    _applyOpToDataFiles(database, renamer, true, storageGlobalParams.dbpath);
}

void _replaceWithRecovered(const std::string& database, const std::string& reservedPath) {
    Replacer replacer(databaseDirectory(database, storageGlobalParams.dbpath).string());
    // The backups may lie in the same directory: the walk asks for "d.0" and so does not pick up
    // "d.0.bak".
    _applyOpToDataFiles(database, replacer, true, reservedPath);
}

std::int64_t dbSize(const std::string& database) {
    SizeCheck sizeCheck;
    // Passes false, so the files are measured as they stand, without waiting for the allocator.
    _applyOpToDataFiles(database, sizeCheck, false, storageGlobalParams.dbpath);
    return sizeCheck.size();
}

std::string uniqueReservedPath(const std::string& prefix) {
    std::string candidate;
    runFileStep(
        [&] {
            for (int i = 0;; ++i) {
                candidate =
                    (fs::path(storageGlobalParams.repairPath) / (prefix + "_repairDatabase_" + std::to_string(i)))
                        .string();
                // Leaves the lambda only; candidate is captured by reference and keeps the free
                // path. Nothing is created, so the same prefix gives the same path again until the
                // caller makes it.
                if (!fs::exists(candidate))
                    return;
            }
        },
        TELVO_SOURCE_FILE, __LINE__);
    return candidate;
}

}  // namespace telvo
