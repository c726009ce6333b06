// The process's report of a fault that nothing handled (an invalid memory
// access, an illegal instruction, an arithmetic fault): log lines naming
// the fault and the faulting thread's stack, then an immediate end with
// exit code 14. The program's entry point installs it before anything else.
#pragma once

namespace telvo {

// The exit code of a process ended by an unhandled fault.
constexpr int kExitUnhandledFault = 14;

void installUnhandledExceptionFilter();

}  // namespace telvo
