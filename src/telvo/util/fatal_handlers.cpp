#include "telvo/util/fatal_handlers.h"

#include <cstring>

#include "telvo/logger/log.h"
#include "telvo/platform/signal_safe_output.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/unhandled_exception_filter.h"

namespace telvo {

void fatalSignalHandler(int signalNumber) {
    platform::signalSafePrintf("Received signal %d\n", signalNumber);
    platform::signalSafePrintf("Backtrace: ");
    platform::signalSafePrintf("\n");
    platform::signalSafeWriteBacktrace();
    platform::signalSafePrintf("===\n");
    platform::signalSafeExit(kExitUnhandledFault);
}

void crtErrorHook(int reportType, const char* message) {
    (void)reportType;
    const char* end = std::strchr(message, '\n');
    const std::size_t length = end ? static_cast<std::size_t>(end - message) : std::strlen(message);
    log() << "*** C runtime error: " << std::string(message, length) << ", terminating";
    fassertFailed(17006);
}

void debugBreakHook() {}

std::string shutdownEventName(int processId) {
    return "Global\\Telvo_" + std::to_string(processId);
}

}  // namespace telvo
