// This machine's names as the networking layer reports them: the host name,
// cached after its first non-empty answer, and the name a server shows of
// itself (with its port when that is not the default).
//
// Safe from any thread: the cache is guarded by its own mutex.
#pragma once

#include <mutex>
#include <string>

#include "telvo/util/options/server_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/host_name.h"
#include "telvo/platform/os_error.h"
#include "telvo/foundation/errno_util.h"

namespace telvo {

// The host name, or the empty string (with a log line) when there is none.
inline std::string getHostName() {
    std::string name;
    const bool read = platform::readHostName(&name);
    const int errorCode = platform::lastSystemError();
    if (!read || name.empty()) {
        log() << "can't get this server's hostname " << errnoWithDescription(errorCode);
        return std::string();
    }
    return name;
}

// getHostName remembered after its first non-empty answer; an empty answer
// is not remembered, so the next call asks again.
inline std::string getHostNameCached() {
    static std::mutex cacheMutex;
    static std::string cached;
    {
        std::lock_guard<std::mutex> lk(cacheMutex);
        if (!cached.empty())
            return cached;
    }
    std::string name = getHostName();
    std::lock_guard<std::mutex> lk(cacheMutex);
    cached = name;
    return name;
}

// The cached host name, and ":" with the server port when that port is not
// the default one.
inline std::string prettyHostName() {
    std::string name = getHostNameCached();
    if (serverGlobalParams.port != ServerGlobalParams::kDefaultPort)
        name += ":" + std::to_string(serverGlobalParams.port);
    return name;
}

}  // namespace telvo
