// The handlers of a process's fatal ends beyond the unhandled-fault report:
// the fatal-signal handler, the C-runtime error hook, the debugger-break hook
// of the fatal failure routines and the name of the per-process shutdown
// event. Nothing here installs the handlers: a program that wants them
// installs them itself. All may run on any thread; the two handlers never
// return.
#pragma once

#include <string>

namespace telvo {

// Writes "Received signal <n>", "Backtrace: " with the thread's raw stack
// and "===" to standard error with signal-safe output only, then ends the
// process at once with exit code 14.
[[noreturn]] void fatalSignalHandler(int signalNumber);

// Logs "*** C runtime error: " with the message's first line and
// ", terminating", then ends the process through fassert 17006.
[[noreturn]] void crtErrorHook(int reportType, const char* message);

// Called by the fatal failure routines before they end the process; nothing
// to do here, where a debugger stops on the abort itself.
void debugBreakHook();

// "Global\Telvo_" followed by the process id in decimal.
std::string shutdownEventName(int processId);

}  // namespace telvo
