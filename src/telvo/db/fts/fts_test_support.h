// Test support for text search: the languages, their aliases and the stop-word
// sets exist only once the initializer graph has run, as it does at every
// start of the program. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "telvo/unittest/global_initializers.h"

namespace telvo::fts::fts_test {

// Runs the program's whole initializer graph once per process, as main does;
// every test suite of text search calls it from SetUpTestSuite.
inline void runTextSearchInitializers() {
    const Status status = unittest::runGlobalInitializersOnce();
    ASSERT_TRUE(status.isOK()) << status.toString();
}

// The base of text-search test suites that need the registries.
class TextSearchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        runTextSearchInitializers();
    }
};

}  // namespace telvo::fts::fts_test
