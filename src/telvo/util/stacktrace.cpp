#include "telvo/util/stacktrace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/foundation/assertion_reporting.h"
#include "telvo/logger/log.h"
#include "telvo/platform/backtrace.h"
#include "telvo/platform/demangle.h"
#include "telvo/platform/signal_safe_output.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kMaxFrames = 20;
// Frames of the fault handler itself above the faulting code.
constexpr int kMaxHandlerFrames = 16;

std::mutex stackTraceMutex;

// The module's file name without its directory; the empty text when
// unknown.
const char* baseName(const char* path) {
    if (!path)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One frame's line: the module, the location and the symbol (null for none)
// with its offset, each column starting two characters after the longest
// value of the column before it. Builds in a fixed buffer, so the fault
// report can use it inside its signal handler.
void appendFrameLine(platform::SignalSafeLine* line,
                     const char* module,
                     std::size_t moduleWidth,
                     const char* symbol,
                     std::uintptr_t offset) {
    line->append(module).appendBlanks(moduleWidth + 2 - std::strlen(module));
    // Line information needs the debug sections, which nothing here reads:
    // the location column stays empty.
    line->appendBlanks(2);
    if (symbol)
        line->append(symbol).append("+").appendHex(offset, 0, false);
    else
        line->append("???");
}

// Logs the frames, innermost first, in aligned columns, under the
// stack-trace mutex.
void logFrames(const std::vector<platform::BacktraceFrame>& frames) {
    std::size_t moduleWidth = 0;
    for (const platform::BacktraceFrame& frame : frames)
        moduleWidth = std::max(moduleWidth, std::strlen(baseName(frame.modulePath.c_str())));
    for (const platform::BacktraceFrame& frame : frames) {
        const std::string symbol =
            frame.symbol.empty() ? std::string() : platform::demangleSymbol(frame.symbol.c_str());
        platform::SignalSafeLine line;
        appendFrameLine(&line, baseName(frame.modulePath.c_str()), moduleWidth,
                        frame.symbol.empty() ? nullptr : symbol.c_str(), frame.offset);
        log() << StringData(line.data(), line.size());
    }
}

}  // namespace

void printStackTrace(std::ostream& os) {
    (void)os;
    std::lock_guard<std::mutex> lock(stackTraceMutex);
    logFrames(platform::captureBacktrace(kMaxFrames, 1));
}

void printStackTraceFromContext(const void* instructionAddress) {
    platform::RawBacktraceFrame frames[kMaxFrames + kMaxHandlerFrames];
    int count = platform::captureRawBacktrace(frames, kMaxFrames + kMaxHandlerFrames, 1);
    // The walk starts in the handler that reports the fault; the trace
    // belongs to the code that faulted, which the unwinder lists with the
    // exact address of the faulting instruction.
    int first = 0;
    while (first < count && frames[first].address != instructionAddress)
        ++first;
    if (first == count)
        first = 0;
    if (count - first > kMaxFrames)
        count = first + kMaxFrames;

    std::size_t moduleWidth = 0;
    for (int i = first; i < count; ++i)
        moduleWidth = std::max(moduleWidth, std::strlen(baseName(frames[i].modulePath)));
    platform::SignalSafeLine line;
    for (int i = first; i < count; ++i) {
        appendFrameLine(&line, baseName(frames[i].modulePath), moduleWidth, frames[i].symbol,
                        frames[i].offset);
        line.writeToStandardError();
    }
}

void logStackTrace(const char* msg) {
    if (msg)
        logWithContext() << msg;
    LogstreamBuilder frames = logWithContext();
    printStackTrace(frames.stream());
}

namespace {

// The failure routines' stack traces: the frames, then the (empty) statement
// of the given kind they were printed into.
void logAssertionStackTrace(AssertionLine kind) {
    if (kind == AssertionLine::kWithContext) {
        logStackTrace(nullptr);
        return;
    }
    LogstreamBuilder frames = log();
    printStackTrace(frames.stream());
}

const bool assertionStackTraceWriterRegistered =
    (setAssertionStackTraceWriter(&logAssertionStackTrace), true);

}  // namespace

}  // namespace telvo
