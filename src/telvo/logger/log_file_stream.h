// The output stream of a log file: an unbuffered stream buffer over an open
// file, so that every write reaches the file at once (flushing writes nothing
// further), and the stream that owns one. File names are UTF-8. Also the
// rename of log rotation, which never replaces an existing file.
//
// A stream belongs to its LogFileWriter, which serialises all use of it.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo::logger {

class Win32FileStreambuf : public std::streambuf {
public:
    Win32FileStreambuf() = default;
    ~Win32FileStreambuf() override;

    Win32FileStreambuf(const Win32FileStreambuf&) = delete;
    Win32FileStreambuf& operator=(const Win32FileStreambuf&) = delete;

    // Opens for writing, creating the file when missing; with append the
    // writes go after the existing content, else the file is emptied first.
    bool open(StringData fileName, bool append);

    bool isOpen() const {
        return _fd >= 0;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize count) override;
    int_type overflow(int_type ch) override;

private:
    int _fd = -1;
    std::uint64_t _offset = 0;  // where the next byte goes
};

class Win32FileOStream : public std::ostream {
public:
    // The fail bit is set when the file cannot be opened.
    Win32FileOStream(const std::string& fileName, bool append);

private:
    Win32FileStreambuf _buf;
};

// 0 on success; otherwise non-zero with errno set (EEXIST when the new name
// is taken: an existing file is never replaced).
int renameFile(const std::string& oldName, const std::string& newName);

}  // namespace telvo::logger
