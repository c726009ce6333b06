/*
 * Loops over getrandom until the buffer is full, since one call may deliver fewer bytes than asked
 * or be interrupted by a signal; a zero length succeeds without a call.
 */
#include "telvo/platform/secure_random.h"

#include <errno.h>
#include <sys/random.h>

namespace telvo::platform {

bool readSecureRandom(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(bytes + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace telvo::platform
