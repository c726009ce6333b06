/*
 * Flushes the standard streams by hand in quickExit because _exit skips stdio's own flushing.
 */
#include "telvo/platform/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace telvo::platform {

void quickExit(int exitCode) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exitCode);
}

void abortProcess() {
    std::abort();
}

}  // namespace telvo::platform
