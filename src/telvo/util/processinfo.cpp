/*
 * Answers questions about the process and its machine through the platform layer, in two ways.
 * initializeSystemInfo collects the machine description once into a heap object that systemInfo
 * points to, and the static getters return its members through loadedSystemInfo, so they need that
 * call to have run. Memory, paging and residency queries ask the platform afresh instead. Beside
 * them, free functions touch pages, sync a directory and write the process-id file, whose path a
 * static object keeps so that it can empty the file during static destruction.
 */
#include "telvo/util/processinfo.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/machine_info.h"
#include "telvo/platform/memory_map.h"
#include "telvo/platform/numa_nodes.h"
#include "telvo/platform/os_error.h"
#include "telvo/platform/process_memory.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"

namespace telvo {

namespace {

constexpr int kBytesToMegabytesShift = 20;

struct SystemInfo {
    std::string osType;
    std::string osName;
    std::string osVersion;
    unsigned int cpuAddrSize = 0;
    std::uint64_t memSize = 0;
    unsigned int numCores = 0;
    std::uint64_t pageSize = 0;
    std::string cpuArch;
    bool numaEnabled = false;
    BSONObj extraInfo;
    bool fileZeroingNeeded = false;
};

// Created once during the global initialization, never freed.
SystemInfo* systemInfo = nullptr;

// The verify stops a getter that runs before initializeSystemInfo, ahead of the null dereference.
// References into the object stay valid, since it is neither freed nor replaced.
const SystemInfo& loadedSystemInfo() {
    verify(systemInfo);
    return *systemInfo;
}

// The shift drops the remainder: 1,572,864 bytes give 1, and less than 1,048,576 bytes give 0.
int megabytes(std::uint64_t bytes) {
    return static_cast<int>(bytes >> kBytesToMegabytesShift);
}

// Written by touchPages so that its reads cannot be left out; the value has
// no meaning.
volatile char touchedByte = 0;

// The last process-id file written; emptied at an orderly exit.
class ProcessIdFile {
public:
    // Runs on a return from main or on std::exit, but not on abort or _exit. Opening with trunc is
    // what empties the file; the unnamed stream closes it at once.
    ~ProcessIdFile() {
        if (!path.empty())
            std::ofstream(path, std::ios::out | std::ios::trunc);
    }
    std::string path;
};

ProcessIdFile processIdFile;

}  // namespace

int ProcessInfo::getVirtualMemorySize() const {
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentBytes = 0;
    verify(platform::readProcessMemory(&virtualBytes, &residentBytes) == 0);
    const std::uint64_t x = virtualBytes >> kBytesToMegabytesShift;
    // Checked before the cast, since a larger count would not fit an int; 3 GiB gives 3072.
    verify(x <= 0x7fffffff);
    return static_cast<int>(x);
}

int ProcessInfo::getResidentSize() const {
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentBytes = 0;
    verify(platform::readProcessMemory(&virtualBytes, &residentBytes) == 0);
    return megabytes(residentBytes);
}

void ProcessInfo::getExtraInfo(BSONObjBuilder& info) const {
    platform::ProcessPaging paging;
    // The two reads are independent: a failed paging read costs the first two fields, a failed
    // system read the last three.
    if (platform::readProcessPaging(&paging) == 0) {
        info.append("page_faults", static_cast<int>(paging.majorPageFaults));
        info.append("usagePageFileMB", megabytes(paging.swapBytes));
    }
    platform::SystemMemory memory;
    if (platform::readSystemMemory(&memory) == 0) {
        info.append("totalPageFileMB", megabytes(memory.totalSwapBytes));
        info.append("availPageFileMB", megabytes(memory.freeSwapBytes));
        info.append("ramMB", megabytes(memory.totalRamBytes));
    }
}

void ProcessInfo::initializeSystemInfo() {
    if (systemInfo)
        return;
    auto* info = new SystemInfo();
    platform::KernelIdentity identity;
    if (platform::readKernelIdentity(&identity) == 0) {
        info->osType = identity.systemName;
        info->osVersion = identity.release;
        info->cpuArch = identity.machine;
    } else {
        info->osType = "Linux";
        info->cpuArch = "unknown";
    }
    info->osName = platform::readOperatingSystemName();
    // Falls back on osType, which therefore has to be set before this point.
    if (info->osName.empty())
        info->osName = info->osType;
    info->cpuAddrSize = static_cast<unsigned int>(sizeof(void*) * 8);
    platform::SystemMemory memory;
    if (platform::readSystemMemory(&memory) == 0)
        info->memSize = memory.totalRamBytes;
    info->numCores = platform::onlineProcessorCount();
    info->pageSize = platform::systemPageSize();
    // Asks the platform directly: hasNumaEnabled would go through loadedSystemInfo, and systemInfo
    // is still null here.
    info->numaEnabled = isNumaEnabled();
    BSONObjBuilder extra;
    extra.append("pageSize", static_cast<long long>(info->pageSize));
    info->extraInfo = extra.obj();
    info->fileZeroingNeeded = isDataFileZeroingNeeded();
    // Assigned last, so that the pointer never leads to a half-filled description.
    systemInfo = info;
}

const std::string& ProcessInfo::getOsType() {
    return loadedSystemInfo().osType;
}
const std::string& ProcessInfo::getOsName() {
    return loadedSystemInfo().osName;
}
const std::string& ProcessInfo::getOsVersion() {
    return loadedSystemInfo().osVersion;
}
unsigned int ProcessInfo::getAddrSize() {
    return loadedSystemInfo().cpuAddrSize;
}
std::uint64_t ProcessInfo::getMemSize() {
    return loadedSystemInfo().memSize;
}
unsigned int ProcessInfo::getNumCores() {
    return loadedSystemInfo().numCores;
}
std::uint64_t ProcessInfo::getPageSize() {
    return loadedSystemInfo().pageSize;
}
const std::string& ProcessInfo::getArch() {
    return loadedSystemInfo().cpuArch;
}
bool ProcessInfo::hasNumaEnabled() {
    return loadedSystemInfo().numaEnabled;
}
const BSONObj& ProcessInfo::getSystemExtraInfo() {
    return loadedSystemInfo().extraInfo;
}

bool ProcessInfo::isNumaEnabled() {
    return platform::numaNodeCount() > 1;
}

const void* ProcessInfo::alignToPageStart(const void* address) {
    // Clearing the low bits relies on the page size being a power of two: with 4096 the mask is
    // 0xfff, and 0x12345 becomes 0x12000.
    const std::uintptr_t pageMask = platform::systemPageSize() - 1;
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) & ~pageMask);
}

bool ProcessInfo::isPageResident(const void* address) {
    bool resident = false;
    // A platform error and a page that is out of memory both give false; pagesResident tells them
    // apart, as it returns false for the error only.
    return platform::isPageResident(address, &resident) == 0 && resident;
}

bool ProcessInfo::pagesResident(const void* start, std::size_t numPages, std::vector<char>* out) {
    out->resize(numPages);
    // Aligned once, then moved by whole pages: a start 5 bytes into a page with numPages 2 covers
    // that page and the next.
    const char* page = static_cast<const char*>(alignToPageStart(start));
    const std::size_t pageSize = platform::systemPageSize();
    for (std::size_t i = 0; i < numPages; ++i, page += pageSize) {
        bool resident = false;
        if (platform::isPageResident(page, &resident) != 0)
            return false;
        (*out)[i] = resident ? 1 : 0;
    }
    return true;
}

std::size_t touchPages(const char* buffer, std::size_t length) {
    const std::size_t pageSize = platform::systemPageSize();
    std::size_t offset = 0;
    // Offsets count from buffer itself. With 4096-byte pages a length of 4097 reads offsets 0 and
    // 4096 and returns 8192.
    for (; offset < length; offset += pageSize)
        touchedByte = touchedByte + buffer[offset];
    return offset;
}

void flushParentDirectory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent part; its entry is in the current directory.
    if (parent.empty())
        parent = ".";
    const int error = platform::syncDirectory(parent.string());
    if (error != 0)
        log() << "couldn't fsync directory '" << parent.string() << "': " << errnoWithDescription(error);
}

bool writeProcessIdFile(const std::string& path) {
    processIdFile.path = path;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    // endl flushes, so a failed write shows in good() below; a failed open shows there too.
    file << ProcessId::getCurrent() << std::endl;
    if (!file.good()) {
        log() << "ERROR: Cannot write pid file to " << path << ": "
              << platform::systemErrorMessage(platform::lastSystemError());
        return false;
    }
    return true;
}

TELVO_INITIALIZER(SystemInfo)(InitializerContext*) {
    ProcessInfo::initializeSystemInfo();
    return Status::OK();
}

}  // namespace telvo
