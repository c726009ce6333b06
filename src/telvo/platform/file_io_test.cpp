/*
 * Checks syncDirectory against a real directory, a missing name and a plain file, and checks that
 * the observer hears the same path and result as the caller gets. The observer is a plain function
 * pointer and cannot carry state, so recordSync appends to a namespace-level vector that the test
 * clears before installing it.
 */
#include "telvo/platform/file_io.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

std::vector<std::pair<std::string, int>> observedSyncs;

void recordSync(const std::string& directory, int error) {
    observedSyncs.emplace_back(directory, error);
}

TEST(SyncDirectoryTest, FlushesADirectoryAndNamesWhatIsNone) {
    unittest::TempDir dir("sync");
    // The temporary stream is destroyed, and so closed, at the end of this statement; the plain
    // file exists before the cases run.
    std::ofstream(dir.file("plain")).put('x');
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {dir.path().string(), 0},
        {dir.file("missing"), ENOENT},
        {dir.file("plain"), ENOTDIR},
    };
    observedSyncs.clear();
    platform::setDirectorySyncObserver(&recordSync);
    std::vector<std::pair<std::string, int>> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, platform::syncDirectory(c.path)) << c.path;
        expected.emplace_back(c.path, c.error);
    }
    platform::setDirectorySyncObserver(nullptr);
    // The observer was told of each, with its result; once removed, of none.
    EXPECT_EQ(expected, observedSyncs);
    EXPECT_EQ(0, platform::syncDirectory(dir.path().string()));
    EXPECT_EQ(expected, observedSyncs);
}

}  // namespace
}  // namespace telvo
