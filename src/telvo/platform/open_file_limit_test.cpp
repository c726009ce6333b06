#include "telvo/platform/open_file_limit.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <cstdlib>
#include <vector>

#include "telvo/platform/file_io.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// In a child, which owns its limit: under a limit of 32 the process opens
// fewer than 32 files and the next open fails with EMFILE.
TEST(OpenFileLimitTest, ALoweredLimitRefusesTheDescriptorPastIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unittest::TempDir dir("open-file-limit");
    EXPECT_EXIT(
        {
            if (platform::setOpenFileLimit(32) != 0)
                std::_Exit(2);
            std::vector<int> fds;
            int error = 0;
            while (error == 0 && fds.size() < 64) {
                int fd = -1;
                error = platform::openFile(dir.file("f"), platform::FileOpenMode::kReadWrite, &fd);
                if (error == 0)
                    fds.push_back(fd);
            }
            std::_Exit(error == EMFILE && fds.size() < 32 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
