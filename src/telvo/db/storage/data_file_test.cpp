/*
 * Checks DataFile and DataFileHeader through real files under the fixture's directory, and header
 * initialization also on a plain memory image. Tests that call open hold the global write lock,
 * because init leaves the header zero without it. Expected sizes depend on
 * storageGlobalParams.smallfiles, which is read at the time of the call, so a test can switch it
 * between calls. Failures are told apart by kind: a returned Status, a failed verify, or an
 * exception with a code.
 */
#include "telvo/db/storage/data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/mapping_flags.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

constexpr int kMB = 1024 * 1024;

// Copies rather than casts, as the offset into the string need not be aligned for an int. The
// caller must keep offset + 4 within bytes.
int readInt(const std::string& bytes, std::size_t offset) {
    int value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

std::string readPrefix(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    // Filled with zeros first, so a file shorter than n leaves a zero tail and the result still
    // has n bytes.
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
}

// An 8192-byte header image in memory, zero like a new file's.
struct HeaderImage {
    // Four bytes longer than the header, because init declares HeaderSize + 4 bytes to the
    // journal; the declared range stays inside the array.
    alignas(8) char bytes[DataFileHeader::HeaderSize + 4] = {};
    DataFileHeader* header() {
        return reinterpret_cast<DataFileHeader*>(bytes);
    }
};

using DataFileTest = unittest::StorageTest;

TEST_F(DataFileTest, DefaultSizesDoubleUpToFileFourThenStayAtTheMaximum) {
    struct Case {
        int fileNo;
        int normal;
        int small;
    };
    // Files 4 and 5 are the boundary: 64 MB << 4 is 1024 MB, and after that the size is the fixed
    // maximum. The small column is a quarter of the normal one, so 2146435072 gives 536608768.
    const Case cases[] = {
        {0, 64 * kMB, 16 * kMB},          {1, 128 * kMB, 32 * kMB},   {2, 256 * kMB, 64 * kMB},
        {3, 512 * kMB, 128 * kMB},        {4, 1024 * kMB, 256 * kMB}, {5, 2146435072, 536608768},
        {15999, 2146435072, 536608768},
    };
    for (const Case& c : cases) {
        storageGlobalParams.smallfiles = false;
        EXPECT_EQ(DataFile(c.fileNo).defaultSize(), c.normal) << c.fileNo;
        EXPECT_EQ(DataFile::maxSize(), 0x7ff00000);
        storageGlobalParams.smallfiles = true;
        EXPECT_EQ(DataFile(c.fileNo).defaultSize(), c.small) << c.fileNo;
        EXPECT_EQ(DataFile::maxSize(), 0x1ffc0000);
    }
}

TEST_F(DataFileTest, NewFileGetsItsHeader) {
    for (bool small : {false, true}) {
        storageGlobalParams.smallfiles = small;
        const int expectedLength = small ? 16 * kMB : 64 * kMB;
        const std::string name = dir.file(small ? "small.0" : "test.0");
        Lock::GlobalWrite lk;
        {
            // The inner scope destroys the DataFile before its bytes are read back from disk.
            DataFile df(0);
            df.open(name.c_str());
            const DataFileHeader* h = df.header();
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->version, 4);
            EXPECT_EQ(h->versionMinor, 5);
            EXPECT_EQ(h->fileLength, expectedLength);
            EXPECT_EQ(h->unused, DiskLoc(0, 8192));
            EXPECT_EQ(h->unusedLength, expectedLength - 8192 - 16);
            df.flush(true);
        }
        EXPECT_EQ(fs::file_size(name), static_cast<std::uintmax_t>(expectedLength));
        const std::string bytes = readPrefix(name, 8192);
        EXPECT_EQ(readInt(bytes, 0), 4);
        EXPECT_EQ(readInt(bytes, 4), 5);
        EXPECT_EQ(readInt(bytes, 8), expectedLength);
        // unused is stored as two ints, the file number at 12 and the offset at 16, which puts
        // unusedLength at 20 and the reserved bytes from 24 on.
        EXPECT_EQ(readInt(bytes, 12), 0);
        EXPECT_EQ(readInt(bytes, 16), 8192);
        EXPECT_EQ(readInt(bytes, 20), expectedLength - 8208);
        EXPECT_EQ(bytes.find_first_not_of('\0', 24), std::string::npos);
    }
}

TEST_F(DataFileTest, MinimumSizeDoublesUntilHalfTheMaximumThenTakesTheMaximum) {
    Lock::GlobalWrite lk;
    DataFile df(0);
    // The expected lengths are those of small files. File 0 doubles from 16 MB to 256 MB, which is
    // past half of 536608768, so it takes the maximum; file 1 needs one doubling, from 32 MB to 64
    // MB.
    df.open(dir.file("big.0").c_str(), 400 * kMB);
    EXPECT_EQ(df.header()->fileLength, 0x1ffc0000);
    DataFile second(1);
    second.open(dir.file("big.1").c_str(), 33 * kMB);
    EXPECT_EQ(second.header()->fileLength, 64 * kMB);
}

TEST_F(DataFileTest, OpeningAnExistingFileChecksItsSize) {
    storageGlobalParams.smallfiles = false;
    Lock::GlobalWrite lk;
    {
        DataFile missing(0);
        const Status s = missing.openExisting(dir.file("none.0").c_str());
        EXPECT_EQ(s.code(), ErrorCode::InvalidPath);
        EXPECT_EQ(s.reason(), "DataFile::openExisting - file does not exist");
    }
    unittest::LogCapture logs;
    const std::string medium = dir.file("medium.0");
    std::ofstream(medium, std::ios::binary).close();
    // Extending the empty file fills it with zeros, so version is 0; openExisting leaves it so and
    // the header stays uninitialized.
    fs::resize_file(medium, 48 * kMB);
    {
        DataFile df(0);
        EXPECT_TRUE(df.openExisting(medium.c_str()).isOK());
        EXPECT_TRUE(df.header()->uninitialized());
    }
    EXPECT_EQ(logs.count("info openExisting file size 50331648 but storageGlobalParams.smallfiles=false: " +
                         medium),
              1);

    const std::string odd = dir.file("odd.0");
    std::ofstream(odd, std::ios::binary).close();
    // 20000768 is 4883 * 4096, so it passes the granularity check and is over 16 MB, but it is not
    // a whole number of megabytes.
    fs::resize_file(odd, 20000768);
    DataFile df(0);
    EXPECT_TRUE(unittest::failsVerify([&] { (void)df.openExisting(odd.c_str()); }, "false"));
    EXPECT_EQ(logs.count("openExisting size 20000768 less then minimum file size expectation " + odd), 1);
}

// With the storage settings' randomAccessDataFiles, an existing data file
// is mapped for reading at random; without, as the kernel reads by default.
TEST_F(DataFileTest, ExistingFilesAreMappedForRandomReadsWhenTheSettingsSaySo) {
    const std::string name = dir.file("test.0");
    {
        Lock::GlobalWrite lk;
        DataFile made(0);
        made.open(name.c_str());
    }
    for (const bool random : {false, true}) {
        storageGlobalParams.randomAccessDataFiles = random;
        Lock::GlobalWrite lk;
        DataFile df(0);
        ASSERT_TRUE(df.openExisting(name.c_str()).isOK());
        const std::string flags = unittest::mappingFlags(df.header());
        // The spaces match rr as a whole flag, and comparing with random checks both its presence
        // and its absence.
        EXPECT_EQ(random, flags.find(" rr ") != std::string::npos) << flags;
        EXPECT_EQ(df.header()->version, 4);
    }
}

TEST_F(DataFileTest, HeaderInitializationHappensOnceAndOnlyUnderAWriteLock) {
    HeaderImage image;
    // No write lock is held here, so the length passes but the header stays zero, ready for the
    // locked call further down.
    image.header()->init(0, 36864, "x.0");
    EXPECT_EQ(image.header()->version, 0);

    {
        Lock::GlobalWrite lk;
        HeaderImage corrupt;
        try {
            corrupt.header()->init(2, 32768, "x.2");
            ADD_FAILURE();
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), 13640);
            EXPECT_EQ(std::string(e.what()), "DataFileHeader looks corrupt at file open filelength:32768 fileno:2");
        }
        image.header()->init(3, 36864, "x.3");
        EXPECT_EQ(image.header()->version, 4);
        EXPECT_EQ(image.header()->unused, DiskLoc(3, 8192));
        EXPECT_EQ(image.header()->unusedLength, 36864 - 8208);
        // version is already 4, so init returns before it looks at the new number or length.
        image.header()->init(4, 99999, "x.4");
        EXPECT_EQ(image.header()->fileLength, 36864);
    }

    unittest::LogCapture logs;
    HeaderImage unlocked;
    unlocked.header()->init(0, 36864, "y.0");
    EXPECT_TRUE(unlocked.header()->uninitialized());
    EXPECT_EQ(logs.count("*** TEMP NOT INITIALIZING FILE y.0, not in a write lock."), 1);
    EXPECT_EQ(logs.count("temp bypass until more elaborate change - case that is manifesting is benign anyway"), 1);
}

TEST_F(DataFileTest, ExtentAreasComeFromTheFrontOfTheUnusedSpace) {
    Lock::GlobalWrite lk;
    DataFile df(1);
    df.open(dir.file("test.1").c_str());
    const int before = df.header()->unusedLength;
    EXPECT_EQ(df.allocExtentArea(8192), DiskLoc(1, 8192));
    EXPECT_EQ(df.allocExtentArea(8192), DiskLoc(1, 16384));
    EXPECT_EQ(df.header()->unused, DiskLoc(1, 24576));
    EXPECT_EQ(df.header()->unusedLength, before - 16384);
    // before exceeds what is left by 16384, so the verify fails before the header is touched.
    EXPECT_TRUE(unittest::failsVerify([&] { df.allocExtentArea(before); }, "size <= header()->unusedLength"));
    try {
        df.badOfs(100);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13440);
        // rfind with position 0 tests for a prefix, so the text after "See" is left open.
        EXPECT_EQ(std::string(e.what()).rfind("bad offset:100 accessing file: " + dir.file("test.1") + ". See ", 0),
                  0u);
    }
}

}  // namespace
}  // namespace telvo
