// ConsoleStreamBuffer: the stream buffer under a console stream. It collects
// the program's UTF-8 text and writes the bytes unchanged to a file
// descriptor (standard output or standard error) when its buffer fills and
// at every flush.
//
// The buffer takes no lock: the console that owns it holds its lock around
// every line. A failed write drops the pending bytes and reports failure to
// the stream; the buffer itself stays usable, so the next line is tried
// again once the stream's state is cleared.
#pragma once

#include <cstddef>
#include <streambuf>

namespace telvo::logger {

class ConsoleStreamBuffer : public std::streambuf {
public:
    static constexpr std::size_t kBufferBytes = 1024;

    explicit ConsoleStreamBuffer(int descriptor);
    ~ConsoleStreamBuffer() override;

    ConsoleStreamBuffer(const ConsoleStreamBuffer&) = delete;
    ConsoleStreamBuffer& operator=(const ConsoleStreamBuffer&) = delete;

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    // Writes and consumes the pending bytes, whatever the outcome.
    bool writePending();

    int _descriptor;
    // The put area covers all but the last byte, so that overflow can always
    // store the character it is given.
    char _buffer[kBufferBytes];
};

}  // namespace telvo::logger
