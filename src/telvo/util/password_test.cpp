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

TEST(AskPasswordTest, InputThatIsNoTerminalGivesAnEmptyPassword) {
    EXPECT_EXIT(askWithInputFromAFile(), ::testing::ExitedWithCode(0), "Cannot get console mode [0-9]+\n");
}

}  // namespace
}  // namespace telvo
