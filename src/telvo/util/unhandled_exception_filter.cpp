#include "telvo/util/unhandled_exception_filter.h"

#include <cstdint>

#include "telvo/platform/fault_signals.h"
#include "telvo/platform/signal_safe_output.h"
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
// upper-case hexadecimal digits.
platform::SignalSafeLine& appendAddress(platform::SignalSafeLine& line, const void* address) {
    return line.appendHex(reinterpret_cast<std::uintptr_t>(address), 16, true);
}

// Runs inside the fault's signal handler, where the heap and the log
// machinery may be in any state: every line is built in a fixed buffer on
// the handler's stack and written straight to standard error.
void reportUnhandledFault(const platform::FaultInfo& fault) {
    platform::SignalSafeLine line;
    line.append("*** unhandled exception ");
    if (fault.accessViolation)
        line.append("(access violation)");
    else
        line.append("(").append(fault.signalName).append(")");
    line.append(" at ");
    appendAddress(line, fault.instructionAddress).append(", terminating");
    line.writeToStandardError();

    if (fault.accessViolation) {
        line.append("*** access violation was a ").append(accessText(fault.access)).append(" ");
        appendAddress(line, fault.dataAddress);
        line.writeToStandardError();
    }

    line.append("*** stack trace for unhandled exception:");
    line.writeToStandardError();
    printStackTraceFromContext(fault.instructionAddress);
    // No minidump: on Linux the kernel's core dump, where enabled, keeps the
    // process image.
    line.append("*** immediate exit due to unhandled exception");
    line.writeToStandardError();
    platform::signalSafeExit(kExitUnhandledFault);
}

}  // namespace

void installUnhandledExceptionFilter() {
    platform::installFaultHandler(reportUnhandledFault);
}

}  // namespace telvo
