#include "telvo/platform/environment.h"

#include <cstdlib>

namespace telvo::platform {

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace telvo::platform
