// The process's environment variables, read. Safe from any thread as long
// as nothing in the process changes its environment.
#pragma once

#include <optional>
#include <string>

namespace telvo::platform {

// The value of the variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace telvo::platform
