// thrownCode: the code of the database exception a callable throws, for
// tests that check which refusal an operation gives. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telvo/foundation/assert_util.h"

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

}  // namespace telvo::unittest
