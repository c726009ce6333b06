/*
 * Turns a path into its device number, and a failed lookup into a user assertion that carries the
 * path and the system's error text.
 */
#include "telvo/db/dur/journal_latency.h"

#include "telvo/platform/path_device.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"

namespace telvo {

std::uint64_t pathDeviceNumber(const std::string& path) {
    std::uint64_t device = 0;
    if (const int err = platform::pathDevice(path, &device))
        uassertFailed(13646, "stat() failed for file: " + path + " " + errnoWithDescription(err));
    return device;
}

}  // namespace telvo
