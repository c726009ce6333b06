/*
 * Captures the log of one logProcessDetailsAfterRotate call and compares its lines in order.
 */
#include "telvo/db/operation/process_details.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/foundation/process_id.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/version.h"

namespace telvo {
namespace {

TEST(ProcessDetailsTest, IdentificationLineThenTheBuildDetails) {
    // The expected text below spells out 27017, so the comparison holds only with this port.
    ASSERT_EQ(serverGlobalParams.port, 27017);
    unittest::LogCapture logs;
    logProcessDetailsAfterRotate();
    const std::vector<std::string> lines = logs.lines();
    // One identification line plus five build lines; stopping here on a mismatch keeps the
    // indexing below in range.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "pid=" + ProcessId::getCurrent().toString() + " port=27017 64-bit host=" + getHostNameCached());
    EXPECT_EQ(lines[1], serverVersionLine());
    EXPECT_EQ(lines[2], std::string("git version: ") + gitVersion);
    EXPECT_EQ(lines[3], "build info: " + sysInfo);
    EXPECT_EQ(lines[4], "allocator: system");
    // rfind limited to position 0 tests for a prefix, so text after the options is accepted.
    EXPECT_EQ(lines[5].rfind("options: " + serverGlobalParams.parsed.toString(), 0), 0u) << lines[5];
}

}  // namespace
}  // namespace telvo
