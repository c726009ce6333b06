// The fixed intervals of replication (heartbeats, the pull loop's sleeps,
// the waits of 10 and 30 seconds) are their documented values. A test
// cluster may shorten every one of them through one setting, the server
// parameter "replTestIntervalPercent" (1 to 100, default 100), which can be
// set only at start-up and takes effect only in a process with test
// commands enabled.
//
// Thread-safety: the setting is fixed before replication starts; replInterval
// may be called from any thread.
#pragma once

#include <chrono>

namespace telvo {

// The interval to wait where the documented one is specified.
std::chrono::milliseconds replInterval(std::chrono::milliseconds specified);

}  // namespace telvo
