#include "telvo/platform/fault_signals.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdlib>
#include <initializer_list>

#include "telvo/platform/backtrace.h"

namespace telvo::platform {

namespace {

FaultHandler installedHandler = nullptr;

// Large enough for the report's fixed line and frame buffers and the stack
// walk.
constexpr std::size_t kAlternateStackBytes = 256 * 1024;

const char* nameOf(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
    }
    return "signal";
}

void onFault(int signalNumber, siginfo_t* info, void* context) {
    FaultInfo fault;
    fault.signalNumber = signalNumber;
    fault.signalName = nameOf(signalNumber);
    fault.accessViolation = signalNumber == SIGSEGV || signalNumber == SIGBUS;
    fault.dataAddress = info ? info->si_addr : nullptr;
#if defined(__x86_64__)
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        fault.instructionAddress = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        // Bit 1 of the page-fault error code tells a write from a read.
        if (signalNumber == SIGSEGV)
            fault.access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? FaultAccess::kWrite
                                                                 : FaultAccess::kRead;
    }
#else
    (void)context;
#endif
    if (installedHandler)
        installedHandler(fault);
    // A handler that returns would fault again forever.
    std::_Exit(14);
}

}  // namespace

void installFaultHandler(FaultHandler handler) {
    installedHandler = handler;
    prepareBacktrace();

    stack_t alternate = {};
    alternate.ss_sp = std::malloc(kAlternateStackBytes);
    alternate.ss_size = kAlternateStackBytes;
    if (alternate.ss_sp)
        ::sigaltstack(&alternate, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace telvo::platform
