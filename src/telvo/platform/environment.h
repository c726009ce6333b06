// The process's environment variables, read. Safe from any thread as long as
// nothing changes the environment meanwhile (the program never does).
#pragma once

#include <optional>
#include <string>

namespace telvo::platform {

// The value of the variable name, or nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

}  // namespace telvo::platform
