#include "telvo/util/unhandled_exception_filter.h"

#include <gtest/gtest.h>

namespace telvo {
namespace {

void faultAfterInstalling() {
    installUnhandledExceptionFilter();
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

TEST(UnhandledExceptionFilterTest, AFaultEndsTheProcessWithCode14) {
    EXPECT_EXIT(faultAfterInstalling(), ::testing::ExitedWithCode(kExitUnhandledFault), "");
}

}  // namespace
}  // namespace telvo
