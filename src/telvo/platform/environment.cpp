#include "telvo/platform/environment.h"

#include <cstdlib>

namespace telvo::platform {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace telvo::platform
