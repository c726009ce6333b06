#include "telvo/platform/numa_nodes.h"

#include <dirent.h>

#include <cctype>
#include <cstring>

namespace telvo::platform {

int numaNodeCount() {
    return countNodeEntries("/sys/devices/system/node");
}

// Every start asks this once, so the listing is the C library's directory
// stream: no path objects are built for names that are only looked at.
int countNodeEntries(const char* directory) {
    DIR* stream = ::opendir(directory);
    if (!stream)
        return 0;
    int nodes = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "node", 4) == 0 && std::isdigit(static_cast<unsigned char>(name[4])))
            ++nodes;
    }
    ::closedir(stream);
    return nodes;
}

}  // namespace telvo::platform
