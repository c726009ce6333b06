#include "telvo/platform/numa_nodes.h"

#include <cctype>
#include <filesystem>
#include <string>

namespace telvo::platform {

int numaNodeCount() {
    std::error_code error;
    std::filesystem::directory_iterator it("/sys/devices/system/node", error);
    if (error)
        return 0;
    int nodes = 0;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(0, 4, "node") == 0 &&
            std::isdigit(static_cast<unsigned char>(name[4])))
            ++nodes;
    }
    return nodes;
}

}  // namespace telvo::platform
