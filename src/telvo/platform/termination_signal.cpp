/*
 * Blocks SIGTERM and SIGINT and takes them synchronously with sigwait; both steps use the same
 * set, because sigwait needs its signals blocked beforehand.
 */
#include "telvo/platform/termination_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace telvo::platform {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
    const sigset_t set = terminationSignals();
    int signalNumber = 0;
    // A nonzero result is an error number and no signal was taken, so the wait starts again.
    while (sigwait(&set, &signalNumber) != 0) {
    }
    return signalNumber;
}

void requestOwnTermination() {
    ::kill(::getpid(), SIGTERM);
}

long parentProcessId() {
    return static_cast<long>(::getppid());
}

}  // namespace telvo::platform
