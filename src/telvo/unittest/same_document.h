// sameDocument: a GoogleTest predicate that two documents hold the same
// bytes (names, types and values in order), printing both in full when they
// do not. For tests only.
#pragma once

#include <gtest/gtest.h>

#include "telvo/bson/bsonobj.h"

namespace telvo::unittest {

inline ::testing::AssertionResult sameDocument(const BSONObj& expected, const BSONObj& actual) {
    if (expected.binaryEqual(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected.toString(false, true) << "\n  actual "
                                         << actual.toString(false, true);
}

}  // namespace telvo::unittest
