/*
 * Checks the code table from both sides: chosen and scanned numbers must map to their names and
 * back, and everything unlisted must end in the unknown results. The numbers are written out as
 * literals, so renumbering a code that appears here fails a test.
 */
#include "telvo/foundation/error_codes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace telvo {
namespace {

TEST(ErrorCodeTest, NamesOfListedCodes) {
    struct Case {
        int code;
        const char* name;
    };
    // Includes both neighbours of the gap at 44, the last consecutive code, 82, and the three high
    // ones.
    const Case cases[] = {
        {0, "OK"},
        {2, "BadValue"},
        {3, "OBSOLETE_DuplicateKey"},
        {43, "CursorNotFound"},
        {45, "UserDataInconsistent"},
        {82, "NoProgressMade"},
        {10107, "NotMaster"},
        {11000, "DuplicateKey"},
        {11601, "Interrupted"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, ErrorCode::errorString(c.code)) << c.code;
        EXPECT_EQ(c.code, ErrorCode::fromInt(c.code)) << c.code;
        EXPECT_EQ(c.code, ErrorCode::fromString(c.name)) << c.name;
    }
}

TEST(ErrorCodeTest, UnlistedNumbersAreUnknown) {
    // The gap itself, a negative number, and numbers directly beside listed codes, such as 83,
    // 10106 and 11001.
    for (int code : {44, -1, 83, 12345, 10106, 11001, 1 << 30}) {
        EXPECT_STREQ("Unknown error code", ErrorCode::errorString(code)) << code;
        EXPECT_EQ(ErrorCode::UnknownError, ErrorCode::fromInt(code)) << code;
    }
}

TEST(ErrorCodeTest, EveryListedCodeRoundTripsThroughItsName) {
    int listed = 0;
    // The upper bound lies above the highest listed code, 11601; a code beyond 12000 would need a
    // wider scan.
    for (int code = -5; code <= 12000; ++code) {
        const char* name = ErrorCode::errorString(code);
        if (std::string(name) == "Unknown error code")
            continue;
        ++listed;
        // Two rows with the same name would fail here, because fromString returns the first one's
        // code for both.
        EXPECT_EQ(code, ErrorCode::fromString(name)) << name;
        EXPECT_EQ(code, ErrorCode::fromInt(code)) << name;
    }
    // Keeps the test from passing when the loop has skipped every number.
    EXPECT_GT(listed, 0);
}

TEST(ErrorCodeTest, FromStringNeedsTheExactName) {
    for (const char* text : {"badvalue", "BADVALUE", "", "BadValue ", " BadValue", "BadVal"})
        EXPECT_EQ(ErrorCode::UnknownError, ErrorCode::fromString(text)) << '"' << text << '"';
    // The view covers only the first 8 characters, so the text after "BadValue" must not be read
    // as part of the name.
    EXPECT_EQ(ErrorCode::BadValue, ErrorCode::fromString(StringData("BadValue trailing", 8)));
}

TEST(ErrorCodeTest, HostErrorsAreSixAndSevenOnly) {
    for (int code = -1; code <= 90; ++code) {
        EXPECT_EQ(code == 6 || code == 7,
                  ErrorCode::isHostError(static_cast<ErrorCode::Error>(code)))
            << code;
    }
}

TEST(ErrorCodeTest, StreamsItsName) {
    std::ostringstream os;
    // The enum has a fixed underlying type, so casting 44 to it is well defined although no
    // enumerator has that value.
    os << ErrorCode::GraphContainsCycle << '|' << static_cast<ErrorCode::Error>(44);
    EXPECT_EQ("GraphContainsCycle|Unknown error code", os.str());
}

}  // namespace
}  // namespace telvo
