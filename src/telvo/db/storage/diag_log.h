// DiagLog: the diagnostic log, which records the raw request messages that
// reach the request dispatcher, one after another exactly as received, into
// the binary file "<dbpath>/diaglog.<start time in lower-case hexadecimal
// seconds>". Off (level 0, no file) until the first setLevel opens the file;
// the file then stays open until the process ends.
//
// Level bits: 1 records write requests, 2 read requests, 4 (with 2) only a
// sample of the reads. The requests carry credentials as they were sent, so
// the file is created readable and writable by its owner only (0600) and
// turning the log on warns in the log.
//
// Thread-safety: one process-wide instance (processDiagLog); opening,
// writing and flushing are serialised by its mutex, so messages never
// interleave; the level is read without it (a request racing with a level
// change is either recorded or not).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "telvo/foundation/mutex.h"

namespace telvo {

class DiagLog {
public:
    static constexpr int kOpenFailureCode = 1717;

    DiagLog() = default;
    // Closes the file.
    ~DiagLog();
    DiagLog(const DiagLog&) = delete;
    DiagLog& operator=(const DiagLog&) = delete;

    // Sets the level and answers the old one; opens the file on first use.
    // A file that cannot be opened logs "diagLogging couldn't open <name>",
    // leaves the level as it was and throws the plain integer
    // kOpenFailureCode.
    int setLevel(int newLevel);
    int level() const {
        return _level.load();
    }
    // The file's name; empty until it has been opened.
    std::string fileName() const;

    // Every recorded message is handed to the system as it is written, so
    // flush only logs "flushing diag log" (when the level is not 0).
    void flush();

    // Append one message when bit 1 (writeop) or bit 2 (readop, sampled
    // under bit 4: every 16th read is recorded) of the level is set.
    void writeop(const char* data, int len);
    void readop(const char* data, int len);

private:
    void openFile();
    void write(const char* data, int len);

    mutable mutex _mutex{"DiagLog"};
    int _fd = -1;
    std::uint64_t _offset = 0;
    std::string _fileName;
    std::atomic<int> _level{0};
    std::atomic<unsigned> _readCounter{0};
};

extern DiagLog processDiagLog;

}  // namespace telvo
