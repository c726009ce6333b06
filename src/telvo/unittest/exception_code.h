// thrownCode: the code of the database exception a callable throws, for
// tests that check which refusal an operation gives. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo::unittest {

struct ThrownException {
    int code;
    std::string message;
};

// The code and message of the DBException fn throws; nothing when it
// returns normally.
template <class F>
std::optional<ThrownException> thrownException(F&& fn) {
    try {
        fn();
    } catch (const DBException& e) {
        return ThrownException{e.getCode(), e.what()};
    }
    return std::nullopt;
}

// Expects fn to throw the refusal of a walk over links read from a data
// file that may be damaged: user assertion InvalidLength, its message
// naming dataFile and holding refusal.
template <class F>
void expectLinksRefused(F&& fn, const std::string& dataFile, const std::string& refusal) {
    const std::optional<ThrownException> thrown = thrownException(fn);
    ASSERT_TRUE(thrown) << "no error";
    EXPECT_EQ(thrown->code, ErrorCode::InvalidLength);
    EXPECT_NE(thrown->message.find(dataFile), std::string::npos) << thrown->message;
    EXPECT_NE(thrown->message.find(refusal), std::string::npos) << thrown->message;
}

}  // namespace telvo::unittest
