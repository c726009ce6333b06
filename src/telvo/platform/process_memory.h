// The calling process's memory use as the kernel reports it
// (/proc/self/statm). Safe from any thread.
#pragma once

#include <cstdint>

namespace telvo::platform {

// Virtual address space in use and resident set, in bytes; 0 or a system
// error number.
int readProcessMemory(std::uint64_t* virtualBytes, std::uint64_t* residentBytes);

}  // namespace telvo::platform
