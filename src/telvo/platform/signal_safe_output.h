// Output from inside a signal handler, where the heap, the log machinery
// and stdio buffers may be in any state: text formatted into one static
// buffer of 256 bytes (at most 255 characters, longer texts are cut) and
// written straight to standard error, and the calling thread's stack as raw
// frame lines, and the end of the process. Meant for the one fatal path of
// the process; two threads using signalSafePrintf at once may overwrite each
// other's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvo::platform {

// One line of text built in its own fixed buffer, without allocating, and
// written to standard error by one write, so that it arrives whole. A line
// lives on the stack of the code that builds it, so threads never share one.
// Text past the capacity is cut.
class SignalSafeLine {
public:
    static constexpr std::size_t kCapacity = 2048;

    // A null text appends nothing.
    SignalSafeLine& append(const char* text);
    SignalSafeLine& append(const char* text, std::size_t length);
    SignalSafeLine& appendBlanks(std::size_t count);
    // "0x" and the value in hexadecimal, at least minDigits digits (zeros in
    // front), upper-case letters when upperCase.
    SignalSafeLine& appendHex(std::uintptr_t value, int minDigits, bool upperCase);

    std::size_t size() const {
        return _size;
    }
    const char* data() const {
        return _text;
    }

    // Writes the line and a line end to standard error, then empties the
    // line; a failed write is passed over.
    void writeToStandardError();

private:
    char _text[kCapacity + 1];  // room for the line end
    std::size_t _size = 0;
};

// printf-style; returns the number of bytes written, or -1 when formatting
// or writing failed.
int signalSafePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the calling thread's stack to standard error, one frame per line,
// without allocating.
void signalSafeWriteBacktrace();

// Ends the process at once with the exit code: no exit handlers, no static
// destructors and, unlike quickExit, no flushing of stdio buffers, whose
// locks the signal may have interrupted.
[[noreturn]] void signalSafeExit(int exitCode);

}  // namespace telvo::platform
