#include "telvo/db/operation/process_details.h"

#include "telvo/foundation/process_id.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/version.h"

namespace telvo {

namespace {

constexpr int kWordBits = sizeof(void*) * 8;

}  // namespace

void logProcessDetailsAfterRotate() {
    log() << "pid=" << ProcessId::getCurrent().toString() << " port=" << serverGlobalParams.port << ' ' << kWordBits
          << "-bit "
          << "host=" << getHostNameCached();
    logBuildDetails();
}

void logBuildDetails() {
    log() << serverVersionLine();
    logGitVersion();
    // This system links no TLS library, so it has no library version line.
    logSysInfo();
    logAllocator();
    logParsedOptions();
}

}  // namespace telvo
