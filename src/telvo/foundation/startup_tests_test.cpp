/*
 * Checks that runTests follows registration order and passes a failure on to its caller. Two
 * static tests append their names to a shared string, which each case clears first, so the string
 * shows which tests ran and in what order.
 */
#include "telvo/foundation/startup_tests.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

std::string ranTests;
bool firstTestFails = false;

class FirstTest : public StartupTest {
public:
    void run() override {
        ranTests += "first ";
        uassert(17000, "first test failed", !firstTestFails);
    }
};

class SecondTest : public StartupTest {
public:
    void run() override {
        ranTests += "second ";
    }
};

// Registered while static objects are constructed, in declaration order.
FirstTest firstTest;
SecondTest secondTest;

TEST(StartupTestTest, RunsRegisteredTestsInDeclarationOrder) {
    ranTests.clear();
    firstTestFails = false;
    StartupTest::runTests();
    EXPECT_EQ("first second ", ranTests);
}

TEST(StartupTestTest, AFailingTestStopsTheWalkAndReachesTheCaller) {
    ranTests.clear();
    firstTestFails = true;
    // The first test appends its name before it throws; the second never starts.
    EXPECT_THROW(StartupTest::runTests(), UserException);
    EXPECT_EQ("first ", ranTests);
    firstTestFails = false;
}

}  // namespace
}  // namespace telvo
