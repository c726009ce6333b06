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

// Sends the calling process SIGTERM, as another process asking it to end
// would: taken by waitForTerminationSignal where it waits.
void requestOwnTermination();

// The process id of the calling process's parent: once the process that
// started it has ended, that of the process it was handed to.
long parentProcessId();

}  // namespace telvo::platform
