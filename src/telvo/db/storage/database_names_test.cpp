#include "telvo/db/storage/database_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

struct Layout {
    bool directoryPerDB;
    std::vector<std::string> files;  // relative paths; a trailing '/' makes a directory
    std::vector<std::string> expected;
};

class DatabaseNamesTest : public ::testing::TestWithParam<Layout> {};

TEST_P(DatabaseNamesTest, FindsDatabasesByTheirNamespaceFiles) {
    const Layout& layout = GetParam();
    unittest::TempDir dir("names");
    for (const std::string& f : layout.files) {
        const auto p = dir.path() / f;
        if (f.back() == '/') {
            std::filesystem::create_directories(p);
        } else {
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << "";
        }
    }
    const bool saved = storageGlobalParams.directoryperdb;
    storageGlobalParams.directoryperdb = layout.directoryPerDB;
    std::vector<std::string> names;
    collectDatabaseNames(names, dir.path().string());
    storageGlobalParams.directoryperdb = saved;

    // The listing's order is the file system's.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, layout.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts,
    DatabaseNamesTest,
    ::testing::Values(
        Layout{false, {"a.ns", "a.0", "b.ns", ".ns", "journal/", "telvod.lock", "c.NS"}, {"a", "b"}},
        Layout{false, {}, {}},
        Layout{true, {"x/x.ns", "x/x.0", "y/y.0", "z/"}, {"x"}},
        Layout{true, {"a.ns"}, {}}));

TEST(DatabaseNames, AppendsToWhatTheListHolds) {
    unittest::TempDir dir("append");
    std::ofstream(dir.path() / "q.ns") << "";
    std::vector<std::string> names{"earlier"};
    collectDatabaseNames(names, dir.path().string());
    EXPECT_EQ(names, (std::vector<std::string>{"earlier", "q"}));
}

TEST(DatabaseNames, MissingDirectoryThrowsAFileSystemError) {
    std::vector<std::string> names;
    EXPECT_THROW(collectDatabaseNames(names, "/nonexistent/telvo/dir"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace telvo
