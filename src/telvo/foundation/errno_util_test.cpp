/*
 * Checks the text for a given code and for the thread's last error, expecting Linux numbers and
 * wording.
 */
#include "telvo/foundation/errno_util.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace telvo {
namespace {

TEST(ErrnoWithDescriptionTest, CodeAndFirstLineOfTheMessage) {
    const std::string text = errnoWithDescription(ENOENT);
    EXPECT_EQ("errno:2 No such file or directory", text);
    EXPECT_EQ(std::string::npos, text.find('\n'));

    errno = EACCES;
    EXPECT_EQ("errno:13 Permission denied", errnoWithDescription());
    // Position 0 means the text starts with this; the wording for an unassigned number is left
    // open.
    EXPECT_EQ(0u, errnoWithDescription(99999).find("errno:99999 "));
}

}  // namespace
}  // namespace telvo
