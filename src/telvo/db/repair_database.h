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
#include <string>

namespace telvo {

inline std::atomic<bool> inDBRepair{false};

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

}  // namespace telvo
