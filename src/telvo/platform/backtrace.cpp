#include "telvo/platform/backtrace.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace telvo::platform {

std::vector<BacktraceFrame> captureBacktrace(int maxFrames, int skipFrames) {
    constexpr int kCaptureLimit = 128;
    void* addresses[kCaptureLimit];
    const int wanted = maxFrames + skipFrames + 1;
    const int count = ::backtrace(addresses, wanted < kCaptureLimit ? wanted : kCaptureLimit);

    std::vector<BacktraceFrame> frames;
    for (int i = skipFrames + 1; i < count && static_cast<int>(frames.size()) < maxFrames; ++i) {
        BacktraceFrame frame;
        frame.address = addresses[i];
        Dl_info info;
        if (::dladdr(addresses[i], &info) != 0) {
            if (info.dli_fname)
                frame.modulePath = info.dli_fname;
            if (info.dli_sname) {
                frame.symbol = info.dli_sname;
                frame.offset = reinterpret_cast<std::uintptr_t>(addresses[i]) -
                    reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace telvo::platform
