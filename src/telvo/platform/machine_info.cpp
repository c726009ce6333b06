/*
 * Answers questions about the machine and process from system calls and from the text files
 * /etc/os-release and /proc/self/status. The functions that return an error number fill their
 * outputs after the system call has succeeded, so a failure leaves them untouched. Text files are
 * treated more leniently: one that cannot be opened gives an empty name or a swap use of 0, not an
 * error.
 */
#include "telvo/platform/machine_info.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace telvo::platform {

namespace {

constexpr std::uint64_t kBytesPerKilobyte = 1024;

// The value of KEY=value or KEY="value" in an os-release line.
bool osReleaseValue(const std::string& line, const std::string& key, std::string* value) {
    // Matching from the start of the line with the '=' included keeps the key NAME from matching
    // "PRETTY_NAME=" or "NAME_X=".
    if (line.compare(0, key.size() + 1, key + "=") != 0)
        return false;
    std::string text = line.substr(key.size() + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    *value = text;
    return true;
}

}  // namespace

int readKernelIdentity(KernelIdentity* identity) {
    struct utsname names;
    if (::uname(&names) != 0)
        return errno;
    identity->systemName = names.sysname;
    identity->release = names.release;
    identity->machine = names.machine;
    return 0;
}

std::string readOperatingSystemName() {
    std::ifstream file("/etc/os-release");
    std::string line;
    std::string prettyName;
    std::string name;
    // The two keys may come in either order, so the whole file is read; if a key is repeated, its
    // last line wins.
    while (std::getline(file, line)) {
        osReleaseValue(line, "PRETTY_NAME", &prettyName);
        osReleaseValue(line, "NAME", &name);
    }
    return prettyName.empty() ? name : prettyName;
}

unsigned int onlineProcessorCount() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the answer is then 1, so callers always get a positive count.
    return count > 0 ? static_cast<unsigned int>(count) : 1;
}

int readSystemMemory(SystemMemory* memory) {
    struct sysinfo info;
    if (::sysinfo(&info) != 0)
        return errno;
    // The kernel counts in units of mem_unit bytes: 2097152 units of 4096 make 8 GiB. Widening
    // before the multiplication keeps the product from overflowing where the field has 32 bits.
    memory->totalRamBytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    memory->totalSwapBytes = static_cast<std::uint64_t>(info.totalswap) * info.mem_unit;
    memory->freeSwapBytes = static_cast<std::uint64_t>(info.freeswap) * info.mem_unit;
    return 0;
}

int readProcessPaging(ProcessPaging* paging) {
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return errno;
    std::uint64_t swapBytes = 0;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        // "VmSwap: 128 kB" gives 128 * 1024 = 131072 bytes. Without such a line the result stays
        // 0.
        if (key == "VmSwap:") {
            std::uint64_t kilobytes = 0;
            status >> kilobytes;
            swapBytes = kilobytes * kBytesPerKilobyte;
            break;
        }
        // Skips the rest of the line, so that the next word read is a label and not part of a
        // value.
        status.ignore(1 << 20, '\n');
    }
    paging->majorPageFaults = static_cast<std::uint64_t>(usage.ru_majflt);
    paging->swapBytes = swapBytes;
    return 0;
}

}  // namespace telvo::platform
