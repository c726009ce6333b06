// StartupTest: the base of the built-in self-tests of single modules. Each
// test class has one static instance, whose construction registers it in a
// process-wide list before the entry point runs; runTests runs every
// registered test in registration order. A test fails by a failed check of
// the assertion family, which runTests lets through to its caller.
//
// The registry is created on the heap by the first registration and never
// freed; destroying a test object does not unregister it, so runTests must
// not run once static destruction has begun. Registration is not
// synchronized: it happens during static construction on the start-up
// thread, and runTests runs on one thread.
#pragma once

#include <vector>

namespace telvo {

class StartupTest {
public:
    StartupTest();
    virtual ~StartupTest() = default;

    StartupTest(const StartupTest&) = delete;
    StartupTest& operator=(const StartupTest&) = delete;

    virtual void run() = 0;

    static void addToRegistry(StartupTest* test);
    static void runTests();
    // The registered tests, in registration order.
    static std::vector<StartupTest*> registeredTests();
};

}  // namespace telvo
