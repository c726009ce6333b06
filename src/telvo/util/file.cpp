#include "telvo/util/file.h"

#include <filesystem>
#include <system_error>

#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/util/processinfo.h"

namespace telvo {

File::~File() {
    if (_fd >= 0)
        platform::closeFile(_fd);
}

void File::open(const char* filename, bool readOnly, bool direct) {
    (void)direct;
    _name = filename;
    const auto mode = readOnly ? platform::FileOpenMode::kReadOnly : platform::FileOpenMode::kReadWrite;
    std::error_code ec;
    const bool existed = std::filesystem::exists(_name, ec);
    const int error = platform::openFile(_name, mode, &_fd);
    _bad = error != 0;
    if (_bad) {
        _fd = -1;
        log() << "In File::open(), ::open for '" << _name << "' failed with "
              << errnoWithDescription(error);
        return;
    }
    if (!existed)
        flushParentDirectory(_name);
}

std::uint64_t File::len() {
    std::uint64_t length = 0;
    const int error = platform::fileLength(_fd, &length);
    if (error != 0) {
        _bad = true;
        log() << "In File::len(), fstat for '" << _name << "' failed with " << errnoWithDescription(error);
        return 0;
    }
    return length;
}

void File::truncate(std::uint64_t size) {
    if (len() <= size)
        return;
    const int error = platform::truncateFile(_fd, size);
    if (error != 0) {
        _bad = true;
        log() << "In File::truncate(), ftruncate for '" << _name << "' tried to set the file length to "
              << size << " but failed with " << errnoWithDescription(error);
    }
}

void File::write(std::uint64_t offset, const char* data, unsigned count) {
    std::size_t written = 0;
    const int error = platform::writeAt(_fd, offset, data, count, &written);
    if (error != 0) {
        _bad = true;
        log() << "In File::write(), pwrite for '" << _name << "' tried to write " << count
              << " bytes but only wrote " << written << " bytes, failing with "
              << errnoWithDescription(error);
    }
}

void File::read(std::uint64_t offset, char* buffer, unsigned count) {
    std::size_t bytesRead = 0;
    const int error = platform::readAt(_fd, offset, buffer, count, &bytesRead);
    if (error != 0) {
        _bad = true;
        log() << "In File::read(), pread for '" << _name << "' failed with " << errnoWithDescription(error);
        return;
    }
    if (bytesRead != count) {
        _bad = true;
        massertFailed(10438,
                      "In File::read(), pread for '" + _name + "' read " + std::to_string(bytesRead) +
                          " bytes while trying to read " + std::to_string(count) +
                          " bytes starting at offset " + std::to_string(offset) + ", truncated file?");
    }
}

void File::fsync() const {
    const int error = platform::syncFile(_fd);
    if (error != 0)
        log() << "In File::fsync(), fsync for '" << _name << "' failed with " << errnoWithDescription(error);
}

std::int64_t File::freeSpace(const std::string& path) {
    std::int64_t freeBytes = 0;
    const int error = platform::freeSpaceOf(path, &freeBytes);
    if (error != 0) {
        log() << "In File::freeSpace(), statvfs for '" << path << "' failed with "
              << errnoWithDescription(error);
        return -1;
    }
    return freeBytes;
}

}  // namespace telvo
