#include "telvo/platform/directory_stamp.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryStampTest, ReadsDirectoriesOnly) {
    unittest::TempDir dir("stamp");
    std::ofstream(dir.path() / "file") << "";
    fs::create_symlink(dir.path(), dir.path() / "link");
    const std::pair<const char*, int> cases[] = {{".", 0}, {"link", 0}, {"file", ENOTDIR}, {"missing", ENOENT}};
    for (const auto& [name, error] : cases) {
        platform::DirectoryStamp stamp;
        EXPECT_EQ(error, platform::readDirectoryStamp((dir.path() / name).string(), &stamp)) << name;
    }
}

// The stamp stays while nothing changes, and every change of the entries
// shows in it. The contents time is set back before each change, so that
// the change shows whatever the file system's time granularity.
TEST(DirectoryStampTest, ChangesWithTheEntries) {
    unittest::TempDir dir("stamp");
    const std::string path = dir.path().string();
    const auto stampNow = [&] {
        fs::last_write_time(dir.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
        platform::DirectoryStamp stamp;
        EXPECT_EQ(0, platform::readDirectoryStamp(path, &stamp));
        return stamp;
    };
    const auto stampAfter = [&] {
        platform::DirectoryStamp stamp;
        EXPECT_EQ(0, platform::readDirectoryStamp(path, &stamp));
        return stamp;
    };
    const platform::DirectoryStamp first = stampNow();
    EXPECT_EQ(first, stampAfter());
    const std::function<void()> changes[] = {
        [&] { std::ofstream(dir.path() / "a.ns") << ""; },
        [&] { fs::rename(dir.path() / "a.ns", dir.path() / "b.ns"); },
        [&] { fs::remove(dir.path() / "b.ns"); },
        [&] { fs::create_directory(dir.path() / "sub"); },
    };
    for (const auto& change : changes) {
        const platform::DirectoryStamp before = stampNow();
        change();
        EXPECT_NE(before, stampAfter());
    }
}

}  // namespace
}  // namespace telvo
