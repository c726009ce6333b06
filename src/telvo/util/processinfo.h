// ProcessInfo: what the system asks about its own process and machine:
// memory use and paging figures, the residency of memory pages, and the
// machine description (operating system, processor, cores, memory, page
// size, NUMA) gathered once at start-up by the "SystemInfo" initializer.
// flushParentDirectory makes a file's creation, rename or removal durable;
// touchPages brings a memory range into memory; writeProcessIdFile writes
// the process-id file.
//
// Every query is about the current process. The machine description is
// written once on the start-up thread and only read afterwards; the other
// queries keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telvo/foundation/process_id.h"

namespace telvo {

class BSONObj;
class BSONObjBuilder;

class ProcessInfo {
public:
    // Every query answers for the current process, whatever the id.
    explicit ProcessInfo(ProcessId pid = ProcessId::getCurrent()) : _pid(pid) {}

    bool supported() const {
        return true;
    }

    // In megabytes; verify fails when the kernel does not answer (and for a
    // virtual size that does not fit 31 bits).
    int getVirtualMemorySize() const;
    int getResidentSize() const;

    // Appends "page_faults" and "usagePageFileMB" (the process's major page
    // faults and swap use), "totalPageFileMB", "availPageFileMB" and "ramMB"
    // (the machine's swap and memory) as 32-bit ints; a figure the kernel
    // does not give is left out.
    void getExtraInfo(BSONObjBuilder& info) const;

    // Gathers the machine description once; later calls do nothing. The
    // "SystemInfo" initializer calls it.
    static void initializeSystemInfo();

    // The machine description; initializeSystemInfo must have run.
    static const std::string& getOsType();
    static const std::string& getOsName();
    static const std::string& getOsVersion();
    static unsigned int getAddrSize();
    static std::uint64_t getMemSize();  // bytes; 0 when unknown
    static std::uint64_t getMemSizeMB() {
        return getMemSize() >> 20;
    }
    static unsigned int getNumCores();
    static std::uint64_t getPageSize();
    static const std::string& getArch();
    static bool hasNumaEnabled();
    // { pageSize: <64-bit page size> }
    static const BSONObj& getSystemExtraInfo();

    // More than one NUMA memory node.
    static bool isNumaEnabled();

    // The kernel answers residency queries (mincore) for every mapping.
    static bool pageResidencyCheckSupported() {
        return true;
    }
    // The start of the page that holds the address.
    static const void* alignToPageStart(const void* address);
    // Whether the page that holds the address is in memory; false for an
    // address that is not mapped.
    static bool isPageResident(const void* address);
    // out[i]: whether page i from the page of start is in memory. False,
    // with out unspecified, when any of the pages is not mapped.
    static bool pagesResident(const void* start, std::size_t numPages, std::vector<char>* out);

    // Blocks that the file allocator reserves read back as zeros, so no
    // data file needs explicit zero-filling here.
    static bool isDataFileZeroingNeeded() {
        return false;
    }

private:
    ProcessId _pid;
};

// Reads one byte of every page of the range, so that its pages are in
// memory; returns the first page offset at or beyond length (0 for an empty
// range).
std::size_t touchPages(const char* buffer, std::size_t length);

// Flushes the directory entry of path (its parent directory), so that a
// file created in it, renamed into it or removed from it stays so after a
// crash. A failure is logged; the caller has nothing better to do.
void flushParentDirectory(const std::string& path);

// Writes the process id in decimal and a line end to path, truncating it; a
// failure is logged and gives false. The last path written is emptied (not
// removed) when the process ends in order.
bool writeProcessIdFile(const std::string& path);

}  // namespace telvo
