#include "telvo/platform/exclusive_file.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "telvo/platform/file_io.h"
#include "telvo/platform/file_permissions.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

std::string contentsOf(const std::string& path) {
    return unittest::fileBytes(path);
}

TEST(ExclusiveFileTest, CreatesANewFileForItsOwnerAlone) {
    unittest::TempDir dir("exclusive");
    const std::string path = dir.file("new");
    int fd = -1;
    ASSERT_EQ(0, platform::createExclusiveFile(path, &fd));
    ASSERT_EQ(0, platform::writeAt(fd, 0, "abc", 3));
    ASSERT_EQ(0, platform::closeFile(fd));
    EXPECT_EQ("abc", contentsOf(path));
    unsigned permissions = 0;
    ASSERT_EQ(0, platform::filePermissions(path, &permissions));
    EXPECT_EQ(0600u, permissions);
}

TEST(ExclusiveFileTest, RefusesAnyExistingNameAndLeavesItAlone) {
    unittest::TempDir dir("exclusive");
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, dir.file("link"));
    std::filesystem::create_symlink(dir.file("absent"), dir.file("dangling"));
    std::filesystem::create_directory(dir.file("directory"));

    for (const char* name : {"victim", "link", "dangling", "directory"}) {
        SCOPED_TRACE(name);
        int fd = -1;
        EXPECT_EQ(EEXIST, platform::createExclusiveFile(dir.file(name), &fd));
        EXPECT_EQ(-1, fd);
    }
    EXPECT_EQ("keep", contentsOf(victim));
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

}  // namespace
}  // namespace telvo
