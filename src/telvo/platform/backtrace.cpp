/*
 * Walks the stack with backtrace() and looks up module and symbol for the kept addresses with
 * dladdr(). captureRawBacktrace does the work into the caller's array; captureBacktrace runs it on
 * a local array and copies the names into strings afterwards, so string and vector allocation
 * stays out of the raw path. prepareBacktrace has to run before a signal handler uses that raw
 * path.
 */
#include "telvo/platform/backtrace.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace telvo::platform {

// Not inlined: its own return address finds its caller's frame.
__attribute__((noinline)) int captureRawBacktrace(RawBacktraceFrame* frames,
                                                  int maxFrames,
                                                  int skipFrames) {
    // Frames above the caller's are not always this function's alone (a
    // sanitizer's wrapper of backtrace adds one): the caller's frame is the
    // one that returns to it, and frames are counted from there.
    constexpr int kFramesAboveCallerSearched = 4;
    void* addresses[kMaxBacktraceFrames];
    // Asks for enough extra entries to cover the frames dropped later: with maxFrames 10 and
    // skipFrames 1 it wants 15. Near the 128-entry cap, skipped frames reduce how many can be
    // returned.
    const int wanted = maxFrames + skipFrames + kFramesAboveCallerSearched;
    const int count =
        ::backtrace(addresses, wanted < kMaxBacktraceFrames ? wanted : kMaxBacktraceFrames);

    const void* const returnAddress = __builtin_extract_return_addr(__builtin_return_address(0));
    // Kept when the return address is not found: entry 0 is then taken to be this function.
    int callerFrame = 1;
    for (int i = 0; i < count && i < kFramesAboveCallerSearched; ++i) {
        if (addresses[i] == returnAddress) {
            callerFrame = i;
            break;
        }
    }

    int written = 0;
    for (int i = callerFrame + skipFrames; i < count && written < maxFrames; ++i) {
        RawBacktraceFrame& frame = frames[written++];
        frame = RawBacktraceFrame();
        frame.address = addresses[i];
        Dl_info info;
        if (::dladdr(addresses[i], &info) != 0) {
            frame.modulePath = info.dli_fname;
            if (info.dli_sname) {
                frame.symbol = info.dli_sname;
                frame.offset = reinterpret_cast<std::uintptr_t>(addresses[i]) -
                    reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            }
        }
    }
    return written;
}

std::vector<BacktraceFrame> captureBacktrace(int maxFrames, int skipFrames) {
    RawBacktraceFrame raw[kMaxBacktraceFrames];
    // The extra skip hides captureBacktrace's own frame, which is the caller that
    // captureRawBacktrace sees.
    const int count = captureRawBacktrace(
        raw, maxFrames < kMaxBacktraceFrames ? maxFrames : kMaxBacktraceFrames, skipFrames + 1);

    std::vector<BacktraceFrame> frames(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        frames[i].address = raw[i].address;
        if (raw[i].modulePath)
            frames[i].modulePath = raw[i].modulePath;
        if (raw[i].symbol) {
            frames[i].symbol = raw[i].symbol;
            frames[i].offset = raw[i].offset;
        }
    }
    return frames;
}

void prepareBacktrace() {
    void* address;
    ::backtrace(&address, 1);
}

}  // namespace telvo::platform
