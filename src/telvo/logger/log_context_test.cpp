#include "telvo/logger/log_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace telvo {
namespace {

void someContext(std::string* context) {
    context->append("ctx");
}

// Registration is once per process, so the checks run in a child of their
// own; a mismatch is written to standard error and ends it with code 1.
void checkStatus(const Status& status, ErrorCode::Error code, const std::string& reason) {
    if (status.code() != code || status.reason() != reason) {
        std::cerr << "unexpected status: " << status.toString() << std::endl;
        std::exit(1);
    }
}

void registerTwice() {
    checkStatus(registerExtraLogContextFn(nullptr), ErrorCode::BadValue,
                "Cannot register a NULL log context function.");
    checkStatus(registerExtraLogContextFn(someContext), ErrorCode::OK, "");
    checkStatus(registerExtraLogContextFn(someContext), ErrorCode::AlreadyInitialized,
                "Cannot call registerExtraLogContextFn multiple times.");
    std::exit(0);
}

TEST(LogContextTest, OneExtraContextFunctionOnce) {
    EXPECT_STREQ("", defaultLogContext());
    EXPECT_EXIT(registerTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
