#include "telvo/platform/os_thread_name.h"

#include <pthread.h>

#include <cstring>

namespace telvo::platform {

void setOsThreadName(const char* name) {
    char cut[kOsThreadNameMaxBytes + 1] = {};
    std::strncpy(cut, name, kOsThreadNameMaxBytes);
    (void)pthread_setname_np(pthread_self(), cut);
}

std::string getOsThreadName() {
    // The kernel's limit plus the terminating zero; pthread_getname_np wants
    // at least that much room.
    char buffer[kOsThreadNameMaxBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) {
        return std::string();
    }
    return std::string(buffer);
}

}  // namespace telvo::platform
