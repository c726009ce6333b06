/*
 * Polls the global configServer in a background thread and publishes each result in
 * lastConsistent, which other threads read through configServersConsistent under consistentLock.
 * Starting again while the thread object exists changes nothing. Shutdown is noticed only between
 * rounds, so the thread may sleep up to a minute before it ends.
 */
#include "telvo/s/catalog/config_server_checker.h"

#include <memory>

#include "telvo/foundation/mutex.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/platform/thread.h"
#include "telvo/s/catalog/config.h"

namespace telvo {
namespace {

constexpr int kCheckIntervalSeconds = 60;

mutex consistentLock("ConfigServerConsistent");
bool lastConsistent = true;

// Owned to the end of the process; the thread is never joined.
platform::Thread* checkerThread = nullptr;

}  // namespace

void checkConfigServersThread() {
    while (!inShutdown()) {
        // Runs before the lock is taken, because it waits on the network and readers would
        // otherwise wait with it.
        const bool consistent = configServer.ok(true);
        {
            mutex::Guard lk(consistentLock);
            lastConsistent = consistent;
        }
        sleepsecs(kCheckIntervalSeconds);
    }
}

bool startConfigServerChecker() {
    if (!checkerThread)
        checkerThread = new platform::Thread(checkConfigServersThread);
    return checkerThread != nullptr;
}

bool configServersConsistent() {
    mutex::Guard lk(consistentLock);
    return lastConsistent;
}

}  // namespace telvo
