// ProcessInfo: what the system asks about its own process: memory use, the
// residency of memory pages, and whether new data files must be zero-filled.
// flushParentDirectory makes a file's creation, rename or removal durable.
// Every query is about the current process and keeps no state; safe from
// any thread.
#pragma once

#include <string>

namespace telvo {

class ProcessInfo {
public:
    ProcessInfo() = default;

    bool supported() const {
        return true;
    }

    // In megabytes; 0 when the kernel does not answer.
    int getVirtualMemorySize() const;
    int getResidentSize() const;

    // The kernel answers residency queries (mincore) for every mapping.
    static bool pageResidencyCheckSupported() {
        return true;
    }
    // Whether the page that holds the address is in memory; false for an
    // address that is not mapped.
    static bool isPageResident(const void* address);

    // Blocks that the file allocator reserves read back as zeros, so no
    // data file needs explicit zero-filling here.
    static bool isDataFileZeroingNeeded() {
        return false;
    }
};

// Flushes the directory entry of path (its parent directory), so that a
// file created in it, renamed into it or removed from it stays so after a
// crash. A failure is logged; the caller has nothing better to do.
void flushParentDirectory(const std::string& path);

}  // namespace telvo
