/*
 * Puts an output stream over a file descriptor and tracks the write position itself. Opening sets
 * the offset, and each write goes out there and advances it by the bytes written. A short count
 * tells the stream that a write failed.
 */
#include "telvo/logger/log_file_stream.h"

#include <cerrno>

#include "telvo/platform/file_io.h"
#include "telvo/platform/rename_no_replace.h"

namespace telvo::logger {

Win32FileStreambuf::~Win32FileStreambuf() {
    if (isOpen())
        platform::closeFile(_fd);
}

bool Win32FileStreambuf::open(StringData fileName, bool append) {
    int fd = -1;
    if (platform::openFile(fileName.toString(), platform::FileOpenMode::kWriteOnly, &fd) != 0)
        return false;

    std::uint64_t offset = 0;
    const int error = append ? platform::fileLength(fd, &offset) : platform::truncateFile(fd, 0);
    if (error != 0) {
        platform::closeFile(fd);
        return false;
    }
    // The old file is closed only once the new one is ready, so a failed open leaves the buffer as
    // it was.
    if (isOpen())
        platform::closeFile(_fd);
    _fd = fd;
    _offset = offset;
    return true;
}

std::streamsize Win32FileStreambuf::xsputn(const char* s, std::streamsize count) {
    if (!isOpen() || count <= 0)
        return 0;
    std::size_t written = 0;
    if (platform::writeAt(_fd, _offset, s, static_cast<std::size_t>(count), &written) == 0)
        written = static_cast<std::size_t>(count);
    _offset += written;
    return static_cast<std::streamsize>(written);
}

Win32FileStreambuf::int_type Win32FileStreambuf::overflow(int_type ch) {
    // Zero differs from eof, so a call without a character counts as success.
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return 0;
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

Win32FileOStream::Win32FileOStream(const std::string& fileName, bool append)
    : std::ostream(nullptr) {
    // The base class is constructed before _buf, so the buffer is attached here; rdbuf also clears
    // the bad bit that the null buffer set.
    rdbuf(&_buf);
    if (!_buf.open(fileName, append))
        setstate(std::ios::failbit);
}

int renameFile(const std::string& oldName, const std::string& newName) {
    const int error = platform::renameNoReplace(oldName, newName);
    if (error != 0)
        errno = error;
    return error;
}

}  // namespace telvo::logger
