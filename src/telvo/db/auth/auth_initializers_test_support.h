// Test support: the built-in roles' action sets, the internal user and the
// other start-up registrations of authorization exist once the initializer
// graph has run, as it does at every start of the program. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "telvo/unittest/global_initializers.h"

namespace telvo::unittest {

// Runs the program's whole initializer graph once per process (shared with
// every other test of the process that needs it).
inline void runAuthorizationInitializers() {
    const Status status = runGlobalInitializersOnce();
    ASSERT_TRUE(status.isOK()) << status.toString();
}

// The base of authorization test suites that need the registrations.
class AuthorizationInitializedTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        runAuthorizationInitializers();
    }
};

}  // namespace telvo::unittest
