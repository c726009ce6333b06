#include "telvo/util/options/startup_warnings.h"

#include <cstdlib>

#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/platform/numa_nodes.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/version.h"

namespace telvo {

namespace {

RamLog* const startupWarningsLog = RamLog::get("startupWarnings");

// Odd minor versions are development versions.
bool isDevelopmentVersion(const std::string& version) {
    const std::size_t dot = version.find('.');
    if (dot == std::string::npos)
        return false;
    return std::atoi(version.c_str() + dot + 1) % 2 == 1;
}

void blankLine() {
    log() << startupWarningsLog;
}

}  // namespace

void logStartupWarnings() {
    logStartupWarnings(StartupConditions{releaseVersion,
                                         ProcessInfo::pageResidencyCheckSupported(),
                                         platform::numaNodeCount() > 1});
}

void logStartupWarnings(const StartupConditions& conditions) {
    bool warned = false;

    if (isDevelopmentVersion(conditions.version)) {
        blankLine();
        log() << startupWarningsLog << "** NOTE: This is a development version ("
              << conditions.version << ") of TelvoDB.";
        log() << startupWarningsLog << "**       Not recommended for production.";
        warned = true;
    }

    if (!conditions.pageResidencyCheckSupported) {
        blankLine();
        log() << startupWarningsLog
              << "** NOTE: your operating system version does not support the method that "
              << "TelvoDB";
        log() << startupWarningsLog << "**       uses to detect impending page faults.";
        log() << startupWarningsLog << "**       This may result in slower performance for certain use "
              << "cases";
        warned = true;
    }

    if (conditions.numaEnabled) {
        blankLine();
        log() << startupWarningsLog << "** WARNING: You are running on a NUMA machine.";
        log() << startupWarningsLog << "**          We suggest disabling NUMA in the machine BIOS ";
        log() << startupWarningsLog
              << "**          by enabling interleaving to avoid performance problems. ";
        log() << startupWarningsLog << "**          See your BIOS documentation for more information.";
        warned = true;
    }

    if (warned)
        blankLine();
}

}  // namespace telvo
