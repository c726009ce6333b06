// The machine's host name as the kernel reports it. Safe from any thread.
#pragma once

#include <string>

namespace telvo::platform {

// Stores the host name and returns true; returns false and leaves *name
// alone when the kernel refuses (the reason is in lastSystemError).
bool readHostName(std::string* name);

}  // namespace telvo::platform
