#include "telvo/platform/host_name.h"

#include <unistd.h>

namespace telvo::platform {

bool readHostName(std::string* name) {
    // 127 bytes of name: what the callers have always accepted, and more
    // than Linux's own limit of 64.
    constexpr std::size_t kHostNameBufferSize = 128;
    char buffer[kHostNameBufferSize] = {};
    if (gethostname(buffer, kHostNameBufferSize - 1) != 0)
        return false;
    *name = buffer;
    return true;
}

}  // namespace telvo::platform
