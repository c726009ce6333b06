/*
 * Runs the log file against real files: each case writes through it, then checks the result by
 * reading the file independently, by its size, or by the assertion raised. An aligned builder
 * supplies the page-aligned memory that unbuffered writes need. Most cases work in a temporary
 * directory held by the fixture; the tmpfs case makes and removes its own file. The two cases
 * about direct writing skip themselves where the file system behaves otherwise.
 */
#include "telvo/unittest/file_bytes.h"
#include "telvo/util/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "telvo/unittest/temp_dir.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    return unittest::fileBytes(path);
}

class LogFileTest : public ::testing::Test {
protected:
    unittest::TempDir dir{"logfile"};
};

TEST_F(LogFileTest, AppendsAtTheCurrentPositionAndTruncatesThere) {
    const std::string path = dir.file("j._0");
    // Old content longer than the append, so that both effects show: the first page must be
    // overwritten from offset 0, and the rest must vanish on truncation. With 4096-byte pages the
    // file shrinks from 1048576 bytes to 4096.
    std::ofstream(path, std::ios::binary) << std::string(1024 * 1024, 'o');
    LogFile lf(path);
    AlignedBuilder b(8192);
    b.appendBuf(std::string(g_minOSPageSizeBytes, 'a').data(), g_minOSPageSizeBytes);
    lf.appendAligned(b.buf(), b.len());
    lf.truncate();
    EXPECT_EQ(fs::file_size(path), g_minOSPageSizeBytes);
    EXPECT_EQ(readFile(path), std::string(g_minOSPageSizeBytes, 'a'));
}

TEST_F(LogFileTest, LargeAppendsArriveWhole) {
    const std::string path = dir.file("big");
    LogFile lf(path);
    // More than two 8 MB pieces, so the append has to loop.
    constexpr unsigned kTwentyMegabytes = 20 * 1024 * 1024;
    AlignedBuilder b(kTwentyMegabytes);
    char* bytes = b.grow(kTwentyMegabytes);
    // Each 4096-byte block is filled with its own number modulo 256: block 1 holds 1, block 257
    // holds 1 again. Neighbouring blocks therefore differ.
    for (unsigned i = 0; i < kTwentyMegabytes; ++i)
        bytes[i] = static_cast<char>(i / 4096);
    lf.appendAligned(b.buf(), b.len());
    // An empty append is accepted and must leave the size unchanged.
    lf.appendAligned(b.buf(), 0);
    const std::string written = readFile(path);
    ASSERT_EQ(written.size(), kTwentyMegabytes);
    EXPECT_EQ(written, std::string(b.buf(), kTwentyMegabytes));
}

TEST_F(LogFileTest, AppendOfAPartialPageIsRefusedBeforeWriting) {
    const std::string path = dir.file("partial");
    LogFile lf(path);
    AlignedBuilder b(8192);
    b.grow(100);
    EXPECT_TRUE(unittest::failsVerify([&] { lf.appendAligned(b.buf(), 100); },
                                      "_len % g_minOSPageSizeBytes == 0"));
    // The constructor has already created the file, so its size can be read; 0 shows that the
    // check came before any write.
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(LogFileTest, PositionedReadsAndWritesMustBeWhole) {
    const std::string path = dir.file("rw");
    // Opened for reading too, since this case reads back through the same object.
    LogFile lf(path, true);
    AlignedBuilder b(8192);
    std::memset(b.grow(8192), 'w', 8192);
    lf.writeAt(0, b.buf(), 4096);
    AlignedBuilder in(8192);
    lf.readAt(0, in.grow(4096), 4096);
    EXPECT_EQ(std::string(in.buf(), 4096), std::string(4096, 'w'));
    // The file is 4096 bytes long, so this read starts at its end and gets nothing, which counts
    // as a short read and fails the verify.
    EXPECT_THROW(lf.readAt(4096, in.buf(), 4096), AssertionException);
}

TEST_F(LogFileTest, UnopenableFileIs13518) {
    try {
        // The parent directories do not exist, and opening creates only the file itself.
        LogFile lf(dir.file("missing/dir/file"));
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13518);
    }
}

TEST(LogFileOnTmpfs, FallsBackToBufferedWritesWhereDirectIsRefused) {
    const fs::path shm("/dev/shm");
    if (!fs::is_directory(shm))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    // The directory is shared by the whole machine, so random numbers keep concurrent runs apart.
    const std::string path = (shm / ("telvo_logfile_test_" + std::to_string(std::random_device{}()) + "_" +
                                    std::to_string(std::random_device{}()))).string();
    {
        // The inner scope closes the file before it is read back and removed.
        LogFile lf(path);
        // Kernels from 6.6 on take O_DIRECT on tmpfs too.
        if (lf.isDirect())
            GTEST_SKIP() << "this tmpfs takes O_DIRECT";
        AlignedBuilder b(8192);
        std::memset(b.grow(4096), 's', 4096);
        lf.appendAligned(b.buf(), 4096);
    }
    EXPECT_EQ(readFile(path), std::string(4096, 's'));
    fs::remove(path);
}

TEST_F(LogFileTest, DirectWritesOnAnOrdinaryFileSystem) {
    LogFile lf(dir.file("direct"));
    // ext4, xfs and btrfs all take O_DIRECT; the build directory is on one.
    if (!lf.isDirect())
        GTEST_SKIP() << "this file system refuses O_DIRECT";
    AlignedBuilder b(8192);
    std::memset(b.grow(8192), 'd', 8192);
    lf.appendAligned(b.buf(), 8192);
    // Read back while the log file is still open: the append has already returned, so the bytes
    // must be visible to another reader.
    EXPECT_EQ(readFile(dir.file("direct")), std::string(8192, 'd'));
}

}  // namespace
}  // namespace telvo
