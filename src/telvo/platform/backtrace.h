// Capturing the calling thread's stack and naming its frames, for the stack
// traces of the failure routines. Safe from any thread; symbol lookup reads
// the dynamic symbol tables of the loaded modules only, so frames of symbols
// the program does not export come back without a name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telvo::platform {

struct BacktraceFrame {
    const void* address = nullptr;
    std::string modulePath;  // the loaded image's path; empty when unknown
    std::string symbol;      // the raw (mangled) symbol name; empty when unknown
    std::uintptr_t offset = 0;  // address minus the symbol's start, when named
};

// At most maxFrames frames of the caller's stack, innermost first, leaving
// out the skipFrames innermost ones (this function itself is never listed).
std::vector<BacktraceFrame> captureBacktrace(int maxFrames, int skipFrames);

}  // namespace telvo::platform
