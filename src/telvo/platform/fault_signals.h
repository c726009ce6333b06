// The process's handler of faults that nothing handles: invalid memory
// accesses (SIGSEGV, SIGBUS), illegal instructions (SIGILL) and arithmetic
// faults (SIGFPE). The handler runs on the faulting thread, on an alternate
// stack (so a stack overflow can still be reported), and must end the
// process. It runs inside a signal handler: it may use only what is safe
// there (no allocation, no locks, no logging; the signal-safe output and
// the raw stack capture are made for it).
//
// Install once, at the start of the program, before other threads exist.
#pragma once

namespace telvo::platform {

enum class FaultAccess { kUnknown, kRead, kWrite };

struct FaultInfo {
    int signalNumber = 0;
    // The signal's name, such as "SIGSEGV".
    const char* signalName = "";
    // SIGSEGV or SIGBUS.
    bool accessViolation = false;
    // What the faulting instruction tried, where the processor tells.
    FaultAccess access = FaultAccess::kUnknown;
    // The instruction that faulted, or null when unknown.
    const void* instructionAddress = nullptr;
    // The memory address the access aimed at (SIGSEGV, SIGBUS).
    const void* dataAddress = nullptr;
};

using FaultHandler = void (*)(const FaultInfo& fault);

// Installs the handler for the four fault signals.
void installFaultHandler(FaultHandler handler);

}  // namespace telvo::platform
