// The process's report of a fault that nothing handled (an invalid memory
// access, an illegal instruction, an arithmetic fault): lines naming the
// fault and the faulting thread's stack, written straight to standard error
// with signal-safe output (not through the logger, which a signal handler
// cannot safely use), then an immediate end with exit code 14. The
// program's entry point installs it before anything else.
#pragma once

namespace telvo {

// The exit code of a process ended by an unhandled fault.
constexpr int kExitUnhandledFault = 14;

void installUnhandledExceptionFilter();

}  // namespace telvo
