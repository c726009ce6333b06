#include "telvo/util/processinfo.h"

#include <cstdint>
#include <filesystem>

#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/memory_map.h"
#include "telvo/platform/process_memory.h"
#include "telvo/util/errno_util.h"

namespace telvo {

namespace {

constexpr int kBytesToMegabytesShift = 20;

}  // namespace

int ProcessInfo::getVirtualMemorySize() const {
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentBytes = 0;
    if (platform::readProcessMemory(&virtualBytes, &residentBytes) != 0)
        return 0;
    return static_cast<int>(virtualBytes >> kBytesToMegabytesShift);
}

int ProcessInfo::getResidentSize() const {
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentBytes = 0;
    if (platform::readProcessMemory(&virtualBytes, &residentBytes) != 0)
        return 0;
    return static_cast<int>(residentBytes >> kBytesToMegabytesShift);
}

bool ProcessInfo::isPageResident(const void* address) {
    bool resident = false;
    return platform::isPageResident(address, &resident) == 0 && resident;
}

void flushParentDirectory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        parent = ".";
    const int error = platform::syncDirectory(parent.string());
    if (error != 0)
        log() << "couldn't fsync directory '" << parent.string() << "': " << errnoWithDescription(error);
}

}  // namespace telvo
