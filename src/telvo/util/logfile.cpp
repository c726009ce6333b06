/*
 * Implements the journal's file on top of the platform's descriptor calls, which report failure as
 * error numbers that are turned into assertions here. Appends start at a position kept in the
 * object and move it forward; positioned reads and writes leave it alone, and truncation cuts
 * there. Both kinds of write end in the same data sync, so a normal return means the data was
 * synced as well as written.
 */
#include "telvo/util/logfile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/util/mmap.h"
#include "telvo/util/processinfo.h"

namespace telvo {

namespace {

// A multiple of any power-of-two page size up to 8 MB, so cutting an aligned append into such
// pieces keeps offsets and addresses aligned.
constexpr std::size_t kMaxAppendPiece = 8 * 1024 * 1024;

// Registered with the start-up self-tests; LogFile's behaviour is covered by
// its unit tests.
class LogfileTest : public StartupTest {
public:
    void run() override {}
} logfileTest;

}  // namespace

LogFile::LogFile(const std::string& name, bool readwrite) : _name(name) {
    const auto mode = readwrite ? platform::FileOpenMode::kReadWrite : platform::FileOpenMode::kWriteOnly;
    std::error_code ec;
    // Asked before opening, because opening creates the file. If the query itself fails it answers
    // false, and the parent directory is flushed as for a new file.
    const bool existed = std::filesystem::exists(_name, ec);
    const int error = platform::openFileUnbuffered(_name, mode, &_fd, &_direct);
    if (error != 0) {
        _fd = -1;
        uassertFailed(13518, "couldn't open file " + _name + " for writing " + errnoWithDescription(error));
    }
    // A new journal file must still be found after a crash.
    if (!existed)
        flushParentDirectory(_name);
}

LogFile::~LogFile() {
    if (_fd >= 0)
        platform::closeFile(_fd);
}

void LogFile::appendAligned(const void* buf, std::size_t len) {
    if (_fd < 0)
        verifyFailed("_fd", TELVO_SOURCE_FILE, __LINE__);
    // Checked before the loop, so a refused append writes nothing: 100 bytes with 4096-byte pages
    // fail here.
    if (len % g_minOSPageSizeBytes != 0)
        verifyFailed("_len % g_minOSPageSizeBytes == 0", TELVO_SOURCE_FILE, __LINE__);
    const char* p = static_cast<const char*>(buf);
    std::size_t left = len;
    while (left > 0) {
        // An append of 20 MB goes out as 8, 8 and 4 MB when each write is complete. After a
        // shorter write the next piece starts where it stopped.
        const std::size_t piece = std::min(left, kMaxAppendPiece);
        std::size_t written = 0;
        const int error = platform::writeAt(_fd, _position, p, piece, &written);
        // Advanced even when an error came back too, so the position counts the bytes that were
        // reported written.
        _position += written;
        p += written;
        left -= written;
        if (error == 0)
            continue;
        // Unbuffered writes report a misaligned buffer or length this way.
        if (error == EINVAL)
            massertFailed(13519, "error 22 appending to file - invalid parameter");
        // The message gives the whole request's length first, then the size of the piece that
        // failed.
        uassertFailed(13517,
                      "error appending to file " + _name + ' ' + std::to_string(len) + ' ' +
                          std::to_string(piece) + ' ' + errnoWithDescription(error));
    }
    // One sync covers all pieces; an empty append has nothing to sync.
    if (len > 0)
        syncData("appendAligned");
}

void LogFile::readAt(std::uint64_t offset, void* buf, std::size_t len) {
    std::size_t bytesRead = 0;
    const int error = platform::readAt(_fd, offset, buf, len, &bytesRead);
    // Reaching the end of the file early gives no system error, so the byte count is compared as
    // well.
    if (error != 0 || bytesRead != len) {
        log() << "LogFile readAt(" << offset << ") len:" << len << "errno:"
              << (error != 0 ? errnoWithDescription(error) : "short read of " + std::to_string(bytesRead));
        verify(false);
    }
}

void LogFile::writeAt(std::uint64_t offset, const void* buf, std::size_t len) {
    const int error = platform::writeAt(_fd, offset, buf, len);
    const bool ok = error == 0;
    if (!ok)
        log() << "LogFile writeAt(" << offset << ") len:" << len << "errno:" << errnoWithDescription(error);
    verify(ok);
    syncData("writeAt");
}

void LogFile::truncate() {
    if (_fd < 0)
        verifyFailed("_fd != INVALID_HANDLE_VALUE", TELVO_SOURCE_FILE, __LINE__);
    const int error = platform::truncateFile(_fd, _position);
    if (error != 0)
        massertFailed(15871, "Couldn't truncate file: " + errnoWithDescription(error));
}

void LogFile::syncData(const char* operation) {
    const int error = platform::syncFileData(_fd);
    uassert(13517,
            std::string("error appending to file ") + _name + " (" + operation +
                ") fdatasync failed " + errnoWithDescription(error),
            error == 0);
}

}  // namespace telvo
