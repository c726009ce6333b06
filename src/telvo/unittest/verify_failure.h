// failsVerify: whether running a callable fails an internal check whose
// expression text reads as given (the failure routine logs the expression;
// the exception carries only the source position). For tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "telvo/unittest/log_capture.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::unittest {

template <class F>
::testing::AssertionResult failsVerify(F&& fn, const std::string& expression) {
    LogCapture logs;
    try {
        fn();
    } catch (const AssertionException& e) {
        if (e.getCode() != 0)
            return ::testing::AssertionFailure() << "an assertion with code " << e.getCode();
        if (logs.count("Assertion failure " + expression + " ") == 0)
            return ::testing::AssertionFailure() << "no \"Assertion failure " << expression << "\" line";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "nothing was thrown";
}

}  // namespace telvo::unittest
