// The built telvoadmin run as a child process on data directories made by
// telvo_make_datadir and then damaged byte by byte, the way a failing disk
// or a careless copy damages them: the check ends without a crash, says its
// report is incomplete, and its error names the damaged file and what in it
// is damaged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "telvo/tools/tool_child_test_support.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// The stored layout of a namespace file node and of the parts of its value
// that lead to an index's spec document.
constexpr std::size_t kNodeSize = 628;
constexpr std::size_t kNodeName = 4;
constexpr std::size_t kNameSize = 128;
constexpr std::size_t kNodeValue = 132;
constexpr std::size_t kFirstSlotInfo = 192 + 8;
constexpr std::size_t kRecordHeader = 16;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, std::size_t offset, const void* bytes, std::size_t length) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good()) << path;
}

template <class T>
T readAt(const std::string& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The offset of the used node holding ns in the namespace file image.
std::size_t nodeOffset(const std::string& image, const std::string& ns) {
    for (std::size_t node = 0; node + kNodeSize <= image.size(); node += kNodeSize) {
        if (readAt<std::int32_t>(image, node) != 0 && image.compare(node + kNodeName, ns.size() + 1, ns.c_str(),
                                                                   ns.size() + 1) == 0)
            return node;
    }
    ADD_FAILURE() << "no node for " << ns;
    return 0;
}

class CorruptDataDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        unittest::makeDataDirectory(dir, {"test.foo", "test.bar"});
    }

    // The tool's run over the directory, with its output and error joined.
    std::string runCheck(int* exitCode) {
        const platform::ChildProcessResult run = unittest::runTool({"--upgradeCheck", "--dbpath", dir.path().string()});
        *exitCode = run.exitCode;
        return run.standardOutput + run.standardError;
    }

    unittest::TempDir dir{"datadir"};
};

TEST_F(CorruptDataDirectoryTest, ANamespaceEntryWithAnEmptyNameIsNamedByFileAndOffset) {
    const std::string nsFile = dir.file("test.ns");
    const std::size_t node = nodeOffset(readFile(nsFile), "test.foo");
    const char empty[kNameSize] = {};
    writeBytes(nsFile, node + kNodeName, empty, sizeof(empty));

    int exitCode = 0;
    const std::string output = runCheck(&exitCode);
    EXPECT_EQ(kExitCheckIncomplete, exitCode) << output;
    EXPECT_EQ(std::string::npos, output.find("Fatal Assertion")) << output;
    EXPECT_NE(std::string::npos,
              output.find("corrupt namespace entry at offset " + std::to_string(node) + " of " + nsFile +
                          ": its name is empty"))
        << output;
}

TEST_F(CorruptDataDirectoryTest, AnIndexSpecLargerThanItsRecordIsNamedByCollectionAndFile) {
    const std::string image = readFile(dir.file("test.ns"));
    const std::size_t info = nodeOffset(image, "test.bar") + kNodeValue + kFirstSlotInfo;
    const std::int32_t fileNumber = readAt<std::int32_t>(image, info);
    const std::int32_t recordOffset = readAt<std::int32_t>(image, info + 4);
    ASSERT_EQ(0, fileNumber);
    const std::string dataFile = dir.file("test.0");
    // The largest size a document may claim, far past its record.
    const std::int32_t hugeSize = 16793600;
    writeBytes(dataFile, static_cast<std::size_t>(recordOffset) + kRecordHeader, &hugeSize, sizeof(hugeSize));

    int exitCode = 0;
    const std::string output = runCheck(&exitCode);
    EXPECT_EQ(kExitCheckIncomplete, exitCode) << output;
    EXPECT_NE(std::string::npos, output.find("cannot read the spec of index 0 of test.bar")) << output;
    EXPECT_NE(std::string::npos, output.find("in data file " + dataFile + ": a document of 16793600 bytes"))
        << output;
}

}  // namespace
}  // namespace telvo
