/*
 * Runs a file operation over a database's files and deletes them. _deleteDataFiles goes through
 * _applyOpToDataFiles with a deleter when databases share a directory, and otherwise removes the
 * database's own directory whole. Both ways wait for the file allocator first.
 */
#include "telvo/db/repair_database.h"

#include <exception>
#include <filesystem>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"
#include "telvo/util/file_allocator.h"

namespace telvo {

namespace fs = std::filesystem;

namespace {

constexpr int kMissingFileNumbersBeforeStop = 10;

bool applyCatching(FileOp& fo, const std::string& path) {
    try {
        return fo.apply(path);
    } catch (const std::exception& e) {
        // An exception thrown from this handler is not caught by the catch (...) beside it, so
        // 13294 is not turned into 10437.
        massertFailed(13294, std::string("caught exception: ") + e.what() + ' ' + TELVO_SOURCE_FILE + ' ' +
                                 std::to_string(__LINE__));
    } catch (...) {
        massertFailed(10437, "unknown exception");
    }
}

}  // namespace

bool deleter::apply(const std::string& path) {
    // fs::remove returns false for a path that does not exist, which is the answer FileOp asks
    // for.
    return fs::remove(path);
}

void _applyOpToDataFiles(const std::string& database, FileOp& fo, bool afterAllocator,
                         const std::string& path) {
    if (afterAllocator)
        FileAllocator::get()->waitUntilIdle();
    fs::path dir(path);
    if (storageGlobalParams.directoryperdb)
        dir /= database;

    const std::string nsFile = (dir / (database + ".ns")).string();
    if (applyCatching(fo, nsFile)) {
        LOG(2) << fo.op() << " file " << nsFile;
    }

    // Counts down over the whole run and is not reset by a file that is found. With D.0 and D.1
    // present, numbers 2 to 11 are missing and the loop stops at 11.
    int extra = kMissingFileNumbersBeforeStop;
    int i = 0;
    for (; i <= DiskLoc::MaxFiles; ++i) {
        const std::string dataFile = (dir / (database + '.' + std::to_string(i))).string();
        if (applyCatching(fo, dataFile)) {
            // True just for a file found after a gap in the numbers.
            if (extra != kMissingFileNumbersBeforeStop) {
                LOG(1) << fo.op() << " file " << dataFile;
                LOG(1) << "  _applyOpToDataFiles() warning: extra == " << extra;
            }
        } else if (--extra <= 0) {
            break;
        }
    }
    verify(i <= DiskLoc::MaxFiles);
}

void _deleteDataFiles(const std::string& database) {
    if (!storageGlobalParams.directoryperdb) {
        deleter d;
        _applyOpToDataFiles(database, d, true, storageGlobalParams.dbpath);
        return;
    }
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

}  // namespace telvo
