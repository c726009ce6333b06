#include "telvo/util/unhandled_exception_filter.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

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

// The form the crash report has always given addresses: "0x" and sixteen
// hexadecimal digits.
std::string addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

void reportUnhandledFault(const platform::FaultInfo& fault) {
    const std::string codeText =
        fault.accessViolation ? std::string("(access violation)") : std::string("(") + fault.signalName + ")";
    log() << "*** unhandled exception " << codeText << " at " << addressText(fault.instructionAddress)
          << ", terminating";
    if (fault.accessViolation)
        log() << "*** access violation was a " << accessText(fault.access) << ' '
              << addressText(fault.dataAddress);
    log() << "*** stack trace for unhandled exception:";
    std::ostringstream unused;  // the frames go out as log lines of their own
    printStackTraceFromContext(fault.instructionAddress, unused);
    // No minidump: on Linux the kernel's core dump, where enabled, keeps the
    // process image.
    log() << "*** immediate exit due to unhandled exception";
    platform::quickExit(kExitUnhandledFault);
}

}  // namespace

void installUnhandledExceptionFilter() {
    platform::installFaultHandler(reportUnhandledFault);
}

}  // namespace telvo
