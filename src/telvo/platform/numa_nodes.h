// How many NUMA memory nodes the machine has, as the kernel lists them.
// Stateless; any thread.
#pragma once

namespace telvo::platform {

// The number of nodes under /sys/devices/system/node; 0 when the kernel
// does not list them (no NUMA support), which counts as no NUMA.
int numaNodeCount();

}  // namespace telvo::platform
