// What the kernel tells about the machine and the process's paging: the
// system's name and release, the processor architecture and count, physical
// memory and swap, and the process's major page faults and swap use. Every
// query is stateless and safe from any thread; a query that fails returns a
// system error number and leaves its outputs as they were.
#pragma once

#include <cstdint>
#include <string>

namespace telvo::platform {

struct KernelIdentity {
    std::string systemName;  // "Linux"
    std::string release;     // the kernel release, e.g. "6.1.0-18-amd64"
    std::string machine;     // the processor architecture, e.g. "x86_64"
};

int readKernelIdentity(KernelIdentity* identity);

// The distribution's name from /etc/os-release (PRETTY_NAME, else NAME);
// empty when there is none.
std::string readOperatingSystemName();

// Processors online now.
unsigned int onlineProcessorCount();

struct SystemMemory {
    std::uint64_t totalRamBytes = 0;
    std::uint64_t totalSwapBytes = 0;
    std::uint64_t freeSwapBytes = 0;
};

int readSystemMemory(SystemMemory* memory);

struct ProcessPaging {
    std::uint64_t majorPageFaults = 0;  // faults that had to read from disk
    std::uint64_t swapBytes = 0;        // the process's memory now in swap
};

int readProcessPaging(ProcessPaging* paging);

}  // namespace telvo::platform
