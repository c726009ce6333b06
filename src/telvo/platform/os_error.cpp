#include "telvo/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace telvo::platform {

int lastSystemError() {
    return errno;
}

std::string systemErrorMessage(int code) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    return text ? std::string(text) : std::string();
}

}  // namespace telvo::platform
