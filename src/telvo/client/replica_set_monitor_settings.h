// The replica-set monitor's limit of consecutive failed checks of a set
// before the set is given up: 30 at start, changed at run time through the
// setParameter command. Read and written atomically from any thread.
#pragma once

#include <atomic>

namespace telvo {

inline std::atomic<int> replMonitorMaxFailedChecks{30};

}  // namespace telvo
