#include "telvo/util/password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace telvo {
namespace {

// Standard input from a file is no terminal: no prompt can hide the typing.
void askWithInputFromAFile() {
    if (!std::freopen("/dev/null", "r", stdin))
        std::exit(2);
    std::exit(askPassword().empty() ? 0 : 1);
}

// The child exits as the program does, so leak checking runs at its end:
// the threadsafe style starts it afresh, without the threads that the
// binary's other tests left running (a forked child has their memory but
// not the threads that hold it).
TEST(AskPasswordTest, InputThatIsNoTerminalGivesAnEmptyPassword) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(askWithInputFromAFile(), ::testing::ExitedWithCode(0), "Cannot get console mode [0-9]+\n");
}

}  // namespace
}  // namespace telvo
