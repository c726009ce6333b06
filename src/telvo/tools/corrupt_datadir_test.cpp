// The built telvoadmin run as a child process on data directories made by
// telvo_make_datadir and then damaged byte by byte, the way a failing disk
// or a careless copy damages them: the check ends without a crash, says its
// report is incomplete, and its error names the damaged file and what in it
// is damaged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/tools/tool_exit_codes.h"
#include "telvo/unittest/file_bytes.h"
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
constexpr std::size_t kMinorVersion = 4;

std::string readFile(const std::string& path) {
    return unittest::fileBytes(path);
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

// The location of the spec document of the first index of ns: its file
// number and its record's offset.
std::pair<std::int32_t, std::int32_t> firstSpecLocation(const std::string& nsFile, const std::string& ns) {
    const std::string image = readFile(nsFile);
    const std::size_t info = nodeOffset(image, ns) + kNodeValue + kFirstSlotInfo;
    return {readAt<std::int32_t>(image, info), readAt<std::int32_t>(image, info + 4)};
}

class CorruptDataDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        unittest::makeDataDirectory(dir, {"test.foo", "test.bar"});
    }

    // The tool's run over the directory, with its output and error joined.
    std::string runCheck(int* exitCode, bool journaling = false) {
        std::vector<std::string> args = {"--upgradeCheck", "--dbpath", dir.path().string()};
        if (journaling)
            args.push_back("--journal");
        const platform::ChildProcessResult run = unittest::runTool(args);
        *exitCode = run.exitCode;
        return run.standardOutput + run.standardError;
    }

    unittest::TempDir dir{"datadir"};
};

// With journaling the listing walks the mapped view, without it it reads
// the file: both name the entry.
TEST_F(CorruptDataDirectoryTest, ANamespaceEntryWithAnEmptyNameIsNamedByFileAndOffset) {
    const std::string nsFile = dir.file("test.ns");
    const std::size_t node = nodeOffset(readFile(nsFile), "test.foo");
    const char empty[kNameSize] = {};
    writeBytes(nsFile, node + kNodeName, empty, sizeof(empty));

    for (const bool journaling : {false, true}) {
        SCOPED_TRACE(journaling);
        int exitCode = 0;
        const std::string output = runCheck(&exitCode, journaling);
        EXPECT_EQ(kExitCheckIncomplete, exitCode) << output;
        EXPECT_EQ(std::string::npos, output.find("Fatal Assertion")) << output;
        EXPECT_NE(std::string::npos,
                  output.find("corrupt namespace entry at offset " + std::to_string(node) + " of " + nsFile +
                              ": its name is empty"))
            << output;
    }
}

TEST_F(CorruptDataDirectoryTest, AnIndexSpecLargerThanItsRecordIsNamedByCollectionAndFile) {
    const auto [fileNumber, recordOffset] = firstSpecLocation(dir.file("test.ns"), "test.bar");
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

// Damage the check cannot read past: each makes the check refuse the
// database or collection it hits with an error naming the file, and go on.
TEST_F(CorruptDataDirectoryTest, DamagedFilesAreRefusedNamingTheFileAndTheCheckGoesOn) {
    const std::string nsFile = dir.file("test.ns");
    const std::string dataFile = dir.file("test.0");
    // Writes spec over the _id index spec of test.bar; spec fits its record.
    auto replaceSpec = [&](const BSONObj& spec) {
        const auto [fileNumber, recordOffset] = firstSpecLocation(nsFile, "test.bar");
        ASSERT_EQ(0, fileNumber);
        writeBytes(dataFile, static_cast<std::size_t>(recordOffset) + kRecordHeader, spec.bytes(),
                   static_cast<std::size_t>(spec.objsize()));
    };
    auto idSpec = [](int version, const BSONObj& key) {
        BSONObjBuilder spec;
        spec.append("v", version);
        spec.append("key", key);
        spec.append("name", "_id_");
        spec.append("ns", "test.bar");
        return spec.obj();
    };
    auto keyOf = [](const char* field, auto value) {
        BSONObjBuilder key;
        key.append(field, value);
        return key.obj();
    };
    // test.foo is still checked: only test.bar is named.
    const std::string onlyBarUnchecked = "The check is incomplete: 1 collection could not be checked";
    const std::string specOfBar = "cannot open index 0 (\"_id_\") of test.bar, whose spec is at 0:";
    const struct {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> expected;
    } cases[] = {
        {"unknown index type in a file admitted to the newer types",
         [&] {
             // It fits the record of the stored spec.
             replaceSpec(idSpec(1, keyOf("x", "zz")));
             const std::int32_t newerTypes = 6;
             writeBytes(dataFile, kMinorVersion, &newerTypes, sizeof(newerTypes));
         },
         {"could not check test.bar: 17550 " + specOfBar,
          " in data file " + dataFile + ": 17197 Invalid index type 'zz'", onlyBarUnchecked}},
        {"index version no build reads",
         [&] { replaceSpec(idSpec(2, keyOf("_id", 1))); },
         {"could not check test.bar: 17550 " + specOfBar,
          " in data file " + dataFile + ": index version 2 is neither 0 nor 1", onlyBarUnchecked}},
        {"entry of the index namespace renamed",
         [&] {
             const std::size_t node = nodeOffset(readFile(nsFile), "test.bar.$_id_");
             const char renamed[] = "test.bar.$_id?";
             writeBytes(nsFile, node + kNodeName, renamed, sizeof(renamed));
         },
         {"could not check test.bar: 17550 " + specOfBar, " in data file " + dataFile + ": 17329 no NamespaceDetails for index",
          onlyBarUnchecked}},
        {"data file cut short",
         [&] { std::filesystem::resize_file(dataFile, 10 * 1024 * 1024); },
         {"could not check database test: 16966",
          "cannot open data file " + dataFile + " of 10485760 bytes: "}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        unittest::makeDataDirectory(dir, {"test.foo", "test.bar"});
        c.damage();

        int exitCode = 0;
        const std::string output = runCheck(&exitCode);
        EXPECT_EQ(kExitCheckIncomplete, exitCode) << c.what << ": " << output;
        EXPECT_NE(std::string::npos, output.find("The check is incomplete")) << c.what << ": " << output;
        for (const std::string& text : c.expected)
            EXPECT_NE(std::string::npos, output.find(text)) << c.what << ": " << text << "\n" << output;
    }
}

}  // namespace
}  // namespace telvo
