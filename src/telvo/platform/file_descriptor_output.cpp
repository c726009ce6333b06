#include "telvo/platform/file_descriptor_output.h"

#include <unistd.h>

#include <cerrno>

namespace telvo::platform {

int writeAllToDescriptor(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A zero-byte write of a non-empty buffer would loop forever.
        if (written == 0) {
            return EIO;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace telvo::platform
