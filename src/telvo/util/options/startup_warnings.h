// The server's start-up notices to the operator: a development version, an
// operating system that cannot detect impending page faults, a NUMA machine.
// Every line is logged and also kept in the ring "startupWarnings", so that
// the notices can be read back later.
//
// Called once on the start-up thread; the log domain and the ring serialise
// their own output.
#pragma once

#include <string>

namespace telvo {

// What the notices depend on.
struct StartupConditions {
    std::string version;  // three decimal numbers joined by dots
    bool pageResidencyCheckSupported;
    bool numaEnabled;
};

// The notices for this process and machine.
void logStartupWarnings();

// The notices for the given conditions; nothing at all when none applies.
void logStartupWarnings(const StartupConditions& conditions);

}  // namespace telvo
