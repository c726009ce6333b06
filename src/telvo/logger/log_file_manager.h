// Log files opened by name that can later be rotated: the current file is
// moved aside under a new name and a fresh file of the same name is started.
// LogFileManager is the process's one catalogue of open log files; each file
// is a LogFileWriter, used only through LogFileWriter::Access, which holds
// the writer's mutex for its whole life.
//
// The manager owns its writers and deletes them (closing the files) when it
// is destroyed at exit. Its map has no lock: files are opened during
// start-up on one thread, and rotation runs once the set of files no longer
// changes.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/mutex.h"

namespace telvo::logger {

class LogFileWriter {
public:
    LogFileWriter() : _mutex("LogFileWriter") {}

    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Scoped use of a writer under its lock.
    class Access {
    public:
        explicit Access(LogFileWriter* writer) : _writer(writer), _lock(writer->_mutex) {}

        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

        // Stores the name and opens it; emptied first unless append.
        Status setFileName(const std::string& name, bool append);

        // Moves the file to target (never replacing a file of that name) and
        // starts a fresh, empty file under the old name. On failure the old
        // file stays open under its old name.
        Status rotate(const std::string& target);

        Status status();

        // The stream log text goes to; null before the first open.
        std::ostream* getStream() {
            return _writer->_stream.get();
        }

    private:
        Status openFileStream(bool append);

        LogFileWriter* _writer;
        mutex::Guard _lock;
    };

private:
    mutex _mutex;
    std::string _fileName;
    std::unique_ptr<std::ostream> _stream;
};

class LogFileManager {
public:
    LogFileManager() : _writers(8) {
        _writers.max_load_factor(1.0);
    }

    LogFileManager(const LogFileManager&) = delete;
    LogFileManager& operator=(const LogFileManager&) = delete;

    // The new writer, owned by the manager; FileAlreadyOpen for a name that
    // is open already.
    StatusWith<LogFileWriter*> openFile(const std::string& name, bool append);

    // Rotates every open file to its name followed by the suffix; the files
    // whose rotation failed, with the reason. All files are attempted.
    std::vector<std::pair<std::string, Status>> rotateFiles(const std::string& renameTargetSuffix);

private:
    std::unordered_map<std::string, std::unique_ptr<LogFileWriter>> _writers;
};

// The process-wide manager, built during static construction.
LogFileManager* globalLogFileManager();

}  // namespace telvo::logger
