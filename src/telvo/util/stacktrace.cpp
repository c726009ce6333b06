#include "telvo/util/stacktrace.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/logger/log.h"
#include "telvo/platform/backtrace.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace {

constexpr int kMaxFrames = 20;
// Frames of the fault handler itself above the faulting code.
constexpr int kMaxHandlerFrames = 16;

std::mutex stackTraceMutex;

struct FrameText {
    std::string module;
    std::string location;
    std::string symbol;
};

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FrameText describe(const platform::BacktraceFrame& frame) {
    FrameText text;
    text.module = baseName(frame.modulePath);
    // Line information needs the debug sections, which nothing here reads:
    // the location column stays empty.
    if (frame.symbol.empty()) {
        text.symbol = "???";
    } else {
        char offset[32];
        std::snprintf(offset, sizeof(offset), "+0x%zx", static_cast<std::size_t>(frame.offset));
        text.symbol = demangleSymbol(frame.symbol.c_str()) + offset;
    }
    return text;
}

// Logs the frames, innermost first, in aligned columns, under the
// stack-trace mutex.
void logFrames(const std::vector<platform::BacktraceFrame>& frames) {
    std::vector<FrameText> texts;
    std::size_t moduleWidth = 0;
    std::size_t locationWidth = 0;
    for (const platform::BacktraceFrame& frame : frames) {
        texts.push_back(describe(frame));
        moduleWidth = std::max(moduleWidth, texts.back().module.size());
        locationWidth = std::max(locationWidth, texts.back().location.size());
    }
    for (const FrameText& text : texts) {
        std::string line = text.module;
        line.append(moduleWidth + 2 - text.module.size(), ' ');
        line += text.location;
        line.append(locationWidth + 2 - text.location.size(), ' ');
        line += text.symbol;
        log() << line;
    }
}

}  // namespace

void printStackTrace(std::ostream& os) {
    (void)os;
    std::lock_guard<std::mutex> lock(stackTraceMutex);
    logFrames(platform::captureBacktrace(kMaxFrames, 1));
}

void printStackTraceFromContext(const void* instructionAddress, std::ostream& os) {
    (void)os;
    std::lock_guard<std::mutex> lock(stackTraceMutex);
    std::vector<platform::BacktraceFrame> frames =
        platform::captureBacktrace(kMaxFrames + kMaxHandlerFrames, 1);
    // The walk starts in the handler that reports the fault; the trace
    // belongs to the code that faulted, which the unwinder lists with the
    // exact address of the faulting instruction.
    const auto faulting = std::find_if(frames.begin(), frames.end(), [&](const platform::BacktraceFrame& f) {
        return f.address == instructionAddress;
    });
    if (faulting != frames.end())
        frames.erase(frames.begin(), faulting);
    if (frames.size() > static_cast<std::size_t>(kMaxFrames))
        frames.resize(kMaxFrames);
    logFrames(frames);
}

std::string demangleSymbol(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled)
        return mangled;
    return demangled.get();
}

void logStackTrace(const char* msg) {
    if (msg)
        logWithContext() << msg;
    LogstreamBuilder frames = logWithContext();
    printStackTrace(frames.stream());
}

}  // namespace telvo
