// Database file operations and the repair flag. inDBRepair is set while a
// database repair runs in this process. Repairs run one at a time under the
// write lock; the flag is atomic because index builds on other threads read
// it.
//
// The file operations act on a database's files as a whole: D.ns and D.0,
// D.1, ... directly in a directory, or in its subdirectory D with one
// directory per database. They assume the caller holds whatever lock keeps
// the database closed while its files change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "telvo/util/fail_point.h"

namespace telvo {

inline std::atomic<bool> inDBRepair{false};

// While on, the move of a file to the target name given as the data's
// "target" (a file name such as "d.0.bak") fails as a file-system error
// would, leaving the files as a crash at that point leaves them.
extern FailPoint repairFileMoveFail;

// One operation on one file of a database.
class FileOp {
public:
    virtual ~FileOp() = default;
    // True when the file was there and the operation was done, false when
    // it does not exist.
    virtual bool apply(const std::string& path) = 0;
    // The operation's name for log lines.
    virtual const char* op() const = 0;
};

// Removes the file.
class deleter : public FileOp {
public:
    bool apply(const std::string& path) override;
    const char* op() const override {
        return "remove";
    }
};

// Moves a file, when it exists, into a directory under its own name
// followed by a suffix.
class MoveIntoDirectory : public FileOp {
public:
    bool apply(const std::string& path) override;
    const char* op() const override {
        return "renaming";
    }

protected:
    MoveIntoDirectory(const std::string& targetDirectory, const char* suffix)
        : _target(targetDirectory), _suffix(suffix) {}

private:
    const std::string _target;
    const char* const _suffix;
};

// The backup move: the file keeps its name followed by ".bak".
class Renamer : public MoveIntoDirectory {
public:
    explicit Renamer(const std::string& targetDirectory) : MoveIntoDirectory(targetDirectory, ".bak") {}
};

// The move into place: the file keeps its name.
class Replacer : public MoveIntoDirectory {
public:
    explicit Replacer(const std::string& targetDirectory) : MoveIntoDirectory(targetDirectory, "") {}
};

// Adds the size of each file to a running total.
class SizeCheck : public FileOp {
public:
    bool apply(const std::string& path) override;
    const char* op() const override {
        return "checking size";
    }
    std::int64_t size() const {
        return _size;
    }

private:
    std::int64_t _size = 0;
};

// Renames the file; where the file system cannot (another volume), copies
// it (refusing an existing target) and removes the source. Errors are
// std::filesystem::filesystem_error.
void renameOrCopyFile(const std::string& from, const std::string& to);

// Fails (UserException 17501) unless the database name can stand as one
// file-name component: not empty, no '.', '/', '\\' or NUL. Every file
// operation checks it, so that no name reaches outside its directory.
void assertDatabaseNameIsFileSafe(const std::string& database);

// Applies fo to the namespace file and to the numbered data files of the
// database in path, stopping at the tenth missing number; with
// afterAllocator it first waits for the file allocator. An exception from
// fo is message assertion 13294 (10437 for one of no known type).
void _applyOpToDataFiles(const std::string& database, FileOp& fo, bool afterAllocator,
                         const std::string& path);

// Removes the database's files from the data directory (with one directory
// per database: that directory and everything in it; message assertions
// 14043 and 14044 when that fails).
void _deleteDataFiles(const std::string& database);

// The two moves of a repair: the database's files in the data directory go
// into the reserved directory as ".bak" backups, and the recovered files in
// the reserved directory go into the data directory. Run in this order, one
// directory holds one complete copy of the database at every point.
void _renameForBackup(const std::string& database, const std::string& reservedPath);
void _replaceWithRecovered(const std::string& database, const std::string& reservedPath);

// The total size in bytes of the database's files in the data directory;
// 0 for a database without files.
std::int64_t dbSize(const std::string& database);

// The first "<repair path>/<prefix>_repairDatabase_<i>" that does not exist.
std::string uniqueReservedPath(const std::string& prefix);

// Runs a file-system step of a repair: an exception becomes message
// assertion 13294 ("caught exception: " with its text and where it was
// caught), any other thrown value 10437 "unknown exception".
void runFileStep(const std::function<void()>& step, const char* file, int line);

}  // namespace telvo
