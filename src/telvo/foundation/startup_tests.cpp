/*
 * Collects self-tests in a process-wide list and runs them in the order they were added.
 */
#include "telvo/foundation/startup_tests.h"

#include <vector>

namespace telvo {

namespace {

// Never freed: the tests stay registered for the whole process.
std::vector<StartupTest*>* startupTests = nullptr;

}  // namespace

StartupTest::StartupTest() {
    addToRegistry(this);
}

void StartupTest::addToRegistry(StartupTest* test) {
    // Created on first use, since a static test object in another source file may register before
    // this file's own dynamic initialization.
    if (!startupTests)
        startupTests = new std::vector<StartupTest*>();
    startupTests->push_back(test);
}

std::vector<StartupTest*> StartupTest::registeredTests() {
    return startupTests ? *startupTests : std::vector<StartupTest*>();
}

void StartupTest::runTests() {
    if (!startupTests)
        return;
    for (StartupTest* test : *startupTests)
        test->run();
}

}  // namespace telvo
