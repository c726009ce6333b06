// Capturing the calling thread's stack and naming its frames, for the stack
// traces of the failure routines and the crash report. Safe from any thread;
// symbol lookup reads the dynamic symbol tables of the loaded modules only,
// so frames of symbols the program does not export come back without a name.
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

// A frame named without copying: the names point into the dynamic loader's
// own tables and stay valid while their module stays loaded.
struct RawBacktraceFrame {
    const void* address = nullptr;
    const char* modulePath = nullptr;  // null when unknown
    const char* symbol = nullptr;      // raw (mangled); null when unknown
    std::uintptr_t offset = 0;
};

// The most frames one capture can give.
constexpr int kMaxBacktraceFrames = 128;

// At most maxFrames frames of the caller's stack, innermost first, leaving
// out the skipFrames innermost ones (this function itself is never listed).
std::vector<BacktraceFrame> captureBacktrace(int maxFrames, int skipFrames);

// The same into the caller's array of at least maxFrames entries, without
// allocating, for use inside a signal handler once prepareBacktrace has run;
// returns the number of frames written.
int captureRawBacktrace(RawBacktraceFrame* frames, int maxFrames, int skipFrames);

// Loads what the stack walk needs (the first walk of a process loads the
// unwinder, which allocates), so that a walk inside a signal handler need
// not. Called once, at start-up.
void prepareBacktrace();

}  // namespace telvo::platform
