// How many NUMA memory nodes the machine has, as the kernel lists them.
// Stateless; any thread.
#pragma once

namespace telvo::platform {

// The number of nodes under /sys/devices/system/node; 0 when the kernel
// does not list them (no NUMA support), which counts as no NUMA.
int numaNodeCount();

// The entries of directory whose name is "node" followed by at least one
// more character, the first of them a digit; 0 when the directory cannot
// be opened. An entry the listing cannot go past ends the count.
int countNodeEntries(const char* directory);

}  // namespace telvo::platform
