/*
 * Replaces only the soft limit: the current pair is read first so that setrlimit hands the hard
 * limit back unchanged.
 */
#include "telvo/platform/open_file_limit.h"

#include <errno.h>
#include <sys/resource.h>

namespace telvo::platform {

int setOpenFileLimit(std::uint64_t limit) {
    struct rlimit current {};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return errno;
    if (current.rlim_max != RLIM_INFINITY && limit > current.rlim_max)
        return EINVAL;
    current.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &current) != 0)
        return errno;
    return 0;
}

}  // namespace telvo::platform
