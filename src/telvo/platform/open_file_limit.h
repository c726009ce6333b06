// The calling process's limit on open files (its soft RLIMIT_NOFILE): the
// descriptors it may hold at once. The limit is the whole process's, so
// changing it is for a process that owns itself, such as a test's child.
// Safe from any thread.
#pragma once

#include <cstdint>

namespace telvo::platform {

// Sets the limit, at most the hard limit; 0 or a system error number
// (EINVAL above the hard limit). Descriptors already open stay open.
int setOpenFileLimit(std::uint64_t limit);

}  // namespace telvo::platform
