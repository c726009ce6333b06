// The exit codes of the tool road besides the run's own result: values
// scripts test, so they never change.
#pragma once

namespace telvo {

// The data directory's lock file could not be taken.
constexpr int kExitLockFileNotTaken = 45;
// Connection mode could not connect, or the run ended with an exception;
// the process shows it as 255.
constexpr int kExitToolFailure = -1;
// Storing the options failed.
constexpr int kExitBadOptionValue = 2;
// The run's check ended but could not look at everything it was to check:
// its report is incomplete.
constexpr int kExitCheckIncomplete = 1;

}  // namespace telvo
