// sameBytes: the comparison of the text-index spec and key tests, which
// depend on the exact bytes of a document (number types included). For tests
// only.
#pragma once

#include <gtest/gtest.h>

#include "telvo/bson/bsonobj.h"

namespace telvo::fts {

// Success when the two documents have the same bytes.
inline ::testing::AssertionResult sameBytes(const BSONObj& actual, const BSONObj& expected) {
    if (actual.binaryEqual(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.jsonString(ShellMixed) << "\n  expected "
                                         << expected.jsonString(ShellMixed);
}

}  // namespace telvo::fts
