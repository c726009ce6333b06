// Output from inside a signal handler, where the heap, the log machinery
// and stdio buffers may be in any state: text formatted into one static
// buffer of 256 bytes (at most 255 characters, longer texts are cut) and
// written straight to standard error, and the calling thread's stack as raw
// frame lines, and the end of the process. Meant for the one fatal path of the process; two threads
// using it at once may overwrite each other's buffer.
#pragma once

namespace telvo::platform {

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
