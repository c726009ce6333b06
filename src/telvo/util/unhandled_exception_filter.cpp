#include "telvo/util/unhandled_exception_filter.h"

#include <sstream>

#include "telvo/logger/log.h"
#include "telvo/platform/fault_signals.h"
#include "telvo/platform/process_exit.h"
#include "telvo/util/stacktrace.h"

namespace telvo {

namespace {

const char* accessText(platform::FaultAccess access) {
    switch (access) {
        case platform::FaultAccess::kRead:
            return "read from";
        case platform::FaultAccess::kWrite:
            return "write to";
        case platform::FaultAccess::kUnknown:
            break;
    }
    return "unknown violation at";
}

void reportUnhandledFault(const platform::FaultInfo& fault) {
    if (fault.accessViolation) {
        log() << "*** unhandled exception (access violation, " << fault.signalName << ") at "
              << fault.instructionAddress << ", terminating";
        log() << "*** access violation was a " << accessText(fault.access) << ' '
              << fault.dataAddress;
    } else {
        log() << "*** unhandled exception (" << fault.signalName << ") at "
              << fault.instructionAddress << ", terminating";
    }
    log() << "*** stack trace for unhandled exception:";
    std::ostringstream unused;  // the frames go out as log lines of their own
    printStackTrace(unused);
    log() << "*** immediate exit due to unhandled exception";
    platform::quickExit(kExitUnhandledFault);
}

}  // namespace

void installUnhandledExceptionFilter() {
    platform::installFaultHandler(reportUnhandledFault);
}

}  // namespace telvo
