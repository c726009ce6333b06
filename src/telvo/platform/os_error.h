// The system's error numbers and their texts, for error messages. Safe from
// any thread: the last error is the calling thread's own.
#pragma once

#include <string>

namespace telvo::platform {

// The calling thread's last system error number (errno).
int lastSystemError();

// The system's message for an error number; empty when it has none.
std::string systemErrorMessage(int code);

}  // namespace telvo::platform
