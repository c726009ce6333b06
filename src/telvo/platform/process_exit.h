// Ending the process from the failure paths: the quick end that runs no exit
// handlers and no static destructors, and the abnormal end through abort.
// Both may be called from any thread; neither returns.
#pragma once

namespace telvo::platform {

// Flushes standard output and standard error, then ends the process at once
// with the exit code: no exit handlers, no static destructors.
[[noreturn]] void quickExit(int exitCode);

// Ends the process abnormally through the C runtime's abort.
[[noreturn]] void abortProcess();

}  // namespace telvo::platform
