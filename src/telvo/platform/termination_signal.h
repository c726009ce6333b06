// The signals that ask a server program to end in order (SIGTERM, SIGINT).
// blockTerminationSignals keeps them from being delivered to any thread the
// caller starts afterwards; waitForTerminationSignal then takes one on the
// calling thread. Call both on the main thread, the first before any other
// thread starts.
#pragma once

namespace telvo::platform {

void blockTerminationSignals();

// Returns the number of the signal taken.
int waitForTerminationSignal();

}  // namespace telvo::platform
