/*
 * Checks countNodeEntries against real temporary directories, never the machine's own node list,
 * so the results do not depend on the hardware. Fixed lists pin the naming rule, unlistable paths
 * pin the zero result, and generated listings are compared with countThroughFilesystem, a second
 * reading of the same rule that shares no code with the tests' subject.
 */
#include "telvo/platform/numa_nodes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "telvo/unittest/temp_dir.h"

namespace telvo::platform {
namespace {

// The count as the names read through std::filesystem give it.
int countThroughFilesystem(const std::filesystem::path& directory) {
    int nodes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first so that name[4] is a real character: "node" alone has four
        // and is refused. The cast keeps a byte above 127 from reaching isdigit as a negative
        // value.
        if (name.size() > 4 && name.compare(0, 4, "node") == 0 &&
            std::isdigit(static_cast<unsigned char>(name[4])))
            ++nodes;
    }
    return nodes;
}

TEST(CountNodeEntriesTest, CountsTheNamesANodeBears) {
    const struct {
        std::vector<std::string> names;
        int nodes;
    } cases[] = {
        {{}, 0},
        {{"node0"}, 1},
        {{"node0", "node1", "node12", "possible", "online", "has_cpu"}, 3},
        {{"node", "nodex", "node_0", "Node1", "xnode1", "nod1"}, 0},
        {{"node7a", "node9-", "node00"}, 3},
    };
    for (const auto& c : cases) {
        unittest::TempDir dir("nodes");
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            // Even positions become directories and odd ones plain files, so the expected counts
            // hold only if the entry's kind plays no part.
            if (i % 2 == 0)
                std::filesystem::create_directory(dir.path() / c.names[i]);
            else
                std::ofstream(dir.path() / c.names[i]).put('x');
        }
        EXPECT_EQ(c.nodes, countNodeEntries(dir.path().c_str())) << ::testing::PrintToString(c.names);
    }
}

TEST(CountNodeEntriesTest, ADirectoryThatCannotBeListedCountsNone) {
    unittest::TempDir dir("absent");
    std::ofstream(dir.path() / "plain").put('x');
    EXPECT_EQ(0, countNodeEntries((dir.path() / "missing").c_str()));
    // A path that exists but is no directory must give 0 just as a missing one does.
    EXPECT_EQ(0, countNodeEntries((dir.path() / "plain").c_str()));
}

// Generated listings against the names std::filesystem reads: names made of
// the letters of "node", digits and a few others, of every length up to 8.
TEST(CountNodeEntriesTest, AgreesWithTheFilesystemListingOverGeneratedNames) {
    const char alphabet[] = "nodeNODE0123456789_-x.";
    // The fixed seed makes each run generate the same names, so a failing round can be repeated.
    std::mt19937 random(68);
    for (int round = 0; round < 40; ++round) {
        unittest::TempDir dir("generated");
        const int entries = static_cast<int>(random() % 30);
        for (int i = 0; i < entries; ++i) {
            // Half the names start with the prefix; random letters alone would rarely spell it and
            // the counts would stay near zero.
            std::string name = (random() % 2) ? "node" : "";
            const int extra = static_cast<int>(random() % 5);
            for (int k = 0; k < extra; ++k)
                name += alphabet[random() % (sizeof(alphabet) - 1)];
            if (name.empty() || name == "." || name == ".." || std::filesystem::exists(dir.path() / name))
                continue;
            if (random() % 2)
                std::filesystem::create_directory(dir.path() / name);
            else
                std::ofstream(dir.path() / name).put('x');
        }
        EXPECT_EQ(countThroughFilesystem(dir.path()), countNodeEntries(dir.path().c_str())) << "round " << round;
    }
}

}  // namespace
}  // namespace telvo::platform
