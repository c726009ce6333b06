#include "telvo/platform/signal_safe_output.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "telvo/platform/file_descriptor_output.h"

namespace telvo::platform {

namespace {

constexpr int kBufferBytes = 256;
constexpr int kMaxFrames = 64;

char signalSafeBuffer[kBufferBytes];

}  // namespace

int signalSafePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(signalSafeBuffer, kBufferBytes - 1, format, args);
    va_end(args);
    if (length < 0)
        return -1;
    if (length > kBufferBytes - 2)
        length = kBufferBytes - 2;
    if (writeAllToDescriptor(kStandardErrorDescriptor, signalSafeBuffer, static_cast<std::size_t>(length)) != 0)
        return -1;
    return length;
}

void signalSafeWriteBacktrace() {
    void* addresses[kMaxFrames];
    const int count = ::backtrace(addresses, kMaxFrames);
    ::backtrace_symbols_fd(addresses, count, kStandardErrorDescriptor);
}

void signalSafeExit(int exitCode) {
    ::_exit(exitCode);
}

}  // namespace telvo::platform
