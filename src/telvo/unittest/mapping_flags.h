// The kernel's flags for the mapping that holds an address, as the process's
// memory map listing (/proc/self/smaps) shows them: "rd", "wr", "mr", ... and
// "rr" for a mapping advised to be read at random. For tests of the advice a
// mapping was given; safe from any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace telvo::unittest {

// The flags, each between blanks (" rd rr mr "), so that a search for
// " rr " finds the whole flag; an empty string when no mapping holds the
// address.
inline std::string mappingFlags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/smaps");
    bool holds = false;
    for (std::string line; std::getline(maps, line);) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if (holds)
                return line.substr(8) + " ";
            continue;
        }
        std::istringstream range(line);
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = '\0';
        if (range >> std::hex >> start >> dash >> end && dash == '-')
            holds = start <= at && at < end;
    }
    return std::string();
}

}  // namespace telvo::unittest
