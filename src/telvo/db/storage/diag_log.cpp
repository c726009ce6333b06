/*
 * Appends raw request messages to one file, at an offset kept here. Requests test the atomic level
 * without locking and take the mutex only when a message is to be recorded. A level other than 0
 * is stored only after the file is open, which the write path relies on.
 */
#include "telvo/db/storage/diag_log.h"

#include <sstream>

#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/platform/file_io.h"

namespace telvo {

DiagLog processDiagLog;

DiagLog::~DiagLog() {
    if (_fd >= 0)
        platform::closeFile(_fd);
}

void DiagLog::openFile() {
    verify(_fd < 0);
    // The name carries the seconds in hexadecimal: 255 would give "diaglog.ff".
    std::ostringstream name;
    name << storageGlobalParams.dbpath << "/diaglog." << std::hex << platform::readWallClock().seconds;
    const std::string fileName = name.str();
    // openFile creates the file for its owner only (0600).
    int fd = -1;
    if (platform::openFile(fileName, platform::FileOpenMode::kWriteOnly, &fd) != 0) {
        log() << "diagLogging couldn't open " << fileName;
        throw kOpenFailureCode;
    }
    // A name repeated within the same second could find an earlier file, whose old bytes must not
    // trail the new records.
    if (platform::truncateFile(fd, 0) != 0) {
        platform::closeFile(fd);
        log() << "diagLogging couldn't open " << fileName;
        throw kOpenFailureCode;
    }
    // Set only once both steps have succeeded, so after a failure the next setLevel tries to open
    // again.
    _fd = fd;
    _offset = 0;
    _fileName = fileName;
    log() << "diagLogging using file " << fileName;
}

int DiagLog::setLevel(int newLevel) {
    mutex::Guard lk(_mutex);
    const int old = _level.load();
    log() << "diagLogging level=" << newLevel;
    if (_fd < 0)
        openFile();
    if (old == 0 && newLevel != 0)
        warning() << "diagLogging records raw requests, credentials included, in " << _fileName;
    _level.store(newLevel);
    return old;
}

std::string DiagLog::fileName() const {
    mutex::Guard lk(_mutex);
    return _fileName;
}

void DiagLog::flush() {
    if (_level.load() == 0)
        return;
    log() << "flushing diag log";
    // Waits for a write in progress to finish.
    mutex::Guard lk(_mutex);
}

void DiagLog::write(const char* data, int len) {
    mutex::Guard lk(_mutex);
    verify(_fd >= 0);
    // Write errors are not checked: a lost record must not fail the request.
    std::size_t written = 0;
    platform::writeAt(_fd, _offset, data, static_cast<std::size_t>(len), &written);
    // Advances by the bytes reported written, so the next message follows without a gap after a
    // short write.
    _offset += written;
}

void DiagLog::writeop(const char* data, int len) {
    if (_level.load() & 1)
        write(data, len);
}

void DiagLog::readop(const char* data, int len) {
    // Read once, so both bit tests see the same level; 4 without 2 records no reads.
    const int level = _level.load();
    if (!(level & 2))
        return;
    if (level & 4) {
        if (++_readCounter % 16 != 0)
            return;
        ++_readCounter;
    }
    write(data, len);
}

}  // namespace telvo
