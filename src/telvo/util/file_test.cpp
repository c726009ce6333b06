/*
 * Exercises the positional file handle on real files: creation, reads and writes at offsets,
 * truncation, short reads and the sticky error flag. Each test gets its own temporary directory
 * from the fixture, and log capture confirms failures that are logged rather than thrown.
 */
#include "telvo/util/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class FileTest : public ::testing::Test {
protected:
    unittest::TempDir dir{"file"};
};

TEST_F(FileTest, OpeningAMissingFileReadOnlyCreatesItEmpty) {
    File f;
    // A handle counts as bad until a successful open.
    EXPECT_TRUE(f.bad());
    f.open(dir.file("new").c_str(), true);
    EXPECT_TRUE(f.is_open());
    EXPECT_FALSE(f.bad());
    EXPECT_EQ(f.len(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("new")));
}

TEST_F(FileTest, WritesAndReadsAtOffsets) {
    File f;
    f.open(dir.file("data").c_str());
    f.write(10, "abc", 3);
    f.write(0, "xy", 2);
    // The write at offset 10 sets the length to 10 + 3; the later write at 0 does not change it.
    EXPECT_EQ(f.len(), 13u);
    char buffer[3] = {};
    f.read(10, buffer, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    f.fsync();
    EXPECT_FALSE(f.bad());
}

TEST_F(FileTest, TruncateOnlyShortens) {
    File f;
    f.open(dir.file("t").c_str());
    f.write(0, "0123456789", 10);
    // A larger size and an equal one both leave 10 bytes; only the smaller one takes effect.
    f.truncate(20);
    EXPECT_EQ(f.len(), 10u);
    f.truncate(10);
    EXPECT_EQ(f.len(), 10u);
    f.truncate(4);
    EXPECT_EQ(f.len(), 4u);
    EXPECT_FALSE(f.bad());
}

TEST_F(FileTest, ShortReadIs10438) {
    File f;
    f.open(dir.file("short").c_str());
    f.write(0, "abcd", 4);
    char buffer[8] = {};
    try {
        // Four bytes exist and the read starts at 2, so two of the eight arrive and stay in the
        // buffer despite the exception.
        f.read(2, buffer, 8);
        ADD_FAILURE();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 10438);
        EXPECT_NE(std::string(e.what()).find("read 2 bytes while trying to read 8 bytes starting at "
                                             "offset 2, truncated file?"),
                  std::string::npos);
    }
    EXPECT_EQ(std::string(buffer, 2), "cd");
    EXPECT_TRUE(f.bad());
}

TEST_F(FileTest, BadStaysSetAfterAFailedWrite) {
    {
        // The inner scope closes this handle, leaving an empty file for the read-only open.
        File create;
        create.open(dir.file("ro").c_str());
    }
    File f;
    f.open(dir.file("ro").c_str(), true);
    unittest::LogCapture logs;
    f.write(0, "x", 1);
    EXPECT_TRUE(f.bad());
    EXPECT_EQ(logs.count("In File::write()"), 1);
    File g;
    g.open(dir.file("ro").c_str());
    g.write(0, "x", 1);
    EXPECT_FALSE(g.bad());
    char byte = 0;
    // The byte written through the other handle is read successfully, yet the flag stays set: a
    // later success does not clear it.
    f.read(0, &byte, 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_TRUE(f.bad());
}

TEST_F(FileTest, FreeSpace) {
    EXPECT_GT(File::freeSpace(dir.path().string()), 0);
    unittest::LogCapture logs;
    EXPECT_EQ(File::freeSpace(dir.file("no/such/volume")), -1);
    EXPECT_EQ(logs.count("In File::freeSpace()"), 1);
}

}  // namespace
}  // namespace telvo
