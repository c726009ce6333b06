// Running the program's whole initializer graph in a test process, as main
// does, for the tests that need what it registers (server parameters, the
// text-search languages). The graph runs once per process, and the tests of
// a binary share their process, so a test never runs it by itself: it calls
// runGlobalInitializersOnce, which runs the graph on the first call and
// gives that run's status ever after. A test of the run itself does it in a
// child process of its own. For tests only; call from the test's thread.
#pragma once

#include "telvo/foundation/initializer.h"
#include "telvo/foundation/status.h"

namespace telvo::unittest {

inline Status runGlobalInitializersOnce() {
    static const Status status = runGlobalInitializers({"prog"}, {});
    return status;
}

}  // namespace telvo::unittest
