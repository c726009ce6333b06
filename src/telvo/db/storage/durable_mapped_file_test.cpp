#include "telvo/db/storage/durable_mapped_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/mapping_flags.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

class DurableMappedFileTest : public unittest::StorageTest {
protected:
    std::string makeFile(const std::string& relative, char fill, std::size_t size = 4096) {
        const fs::path path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        return path.string();
    }
    static std::string readFile(const std::string& path) {
        return unittest::fileBytes(path);
    }
};

TEST_F(DurableMappedFileTest, FileNumberAndRelativePathComeFromTheName) {
    struct Case {
        const char* relative;
        int fileNumber;
        const char* dbRelativePath;
    };
    const Case cases[] = {
        {"test.ns", DurableMappedFile::kNamespaceFileNumber, "test"},
        {"test.12", 12, "test"},
        {"test.7abc", 7, "test"},
        {"test.abc", 0, "test"},
        {"test/test.0", 0, "test/test"},
    };
    Lock::GlobalWrite lk;
    for (const Case& c : cases) {
        DurableMappedFile mmf;
        ASSERT_TRUE(mmf.open(makeFile(c.relative, 'x'), false)) << c.relative;
        EXPECT_EQ(mmf.fileNumber(), c.fileNumber) << c.relative;
        EXPECT_EQ(mmf.dbRelativePath(), c.dbRelativePath) << c.relative;
    }
}

TEST_F(DurableMappedFileTest, NameWithoutADotIsRefusedBeforeMapping) {
    makeFile("nodot", 'x');
    // Relative to the test's directory, whose own name has dots.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    DurableMappedFile mmf;
    try {
        mmf.open("nodot", false);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13520);
        EXPECT_EQ(std::string(e.what()), "DurableMappedFile only supports filenames in a certain format nodot");
    }
    fs::current_path(cwd);
    MappedFilesSharedLock lk;
    EXPECT_EQ(TelvoFile::fileByPath(dir.file("nodot")), nullptr);
}

TEST_F(DurableMappedFileTest, WithoutJournalingThePrivateViewIsTheWriteView) {
    Lock::GlobalWrite lk;
    DurableMappedFile mmf;
    ASSERT_TRUE(mmf.open(makeFile("test.0", 'a'), false));
    EXPECT_NE(mmf.privateView(), nullptr);
    EXPECT_EQ(mmf.privateView(), mmf.view_write());
    EXPECT_EQ(mmf.viewToFlush(), mmf.view_write());
    std::size_t ofs = 0;
    EXPECT_EQ(privateViewMap.find(mmf.privateView(), ofs), nullptr);
    EXPECT_TRUE(mmf.isDurableMappedFile());
}

TEST_F(DurableMappedFileTest, PrivateViewsAreFoundByAnyAddressInside) {
    storageGlobalParams.dur = true;
    Lock::GlobalWrite lk;
    DurableMappedFile mmf;
    ASSERT_TRUE(mmf.open(makeFile("test.0", 'a', 8192), false));
    char* priv = static_cast<char*>(mmf.privateView());
    ASSERT_NE(priv, nullptr);
    EXPECT_NE(static_cast<void*>(priv), mmf.view_write());

    std::size_t ofs = 99;
    EXPECT_EQ(privateViewMap.find(priv, ofs), &mmf);
    EXPECT_EQ(ofs, 0u);
    EXPECT_EQ(privateViewMap.find(priv + 8191, ofs), &mmf);
    EXPECT_EQ(ofs, 8191u);
    EXPECT_EQ(privateViewMap.find(priv + 8192, ofs), nullptr);
    EXPECT_EQ(privateViewMap.find(reinterpret_cast<void*>(1), ofs), nullptr);

    // A second registration of the address keeps the first file.
    DurableMappedFile other;
    privateViewMap.add(priv, &other);
    EXPECT_EQ(privateViewMap.find(priv, ofs), &mmf);

    const std::size_t views = privateViewMap.viewCount();
    mmf.close();
    EXPECT_EQ(privateViewMap.viewCount(), views - 1);
    EXPECT_EQ(privateViewMap.find(priv, ofs), nullptr);
}

TEST_F(DurableMappedFileTest, PrivateWritesStayPrivateUntilTheViewIsRemapped) {
    storageGlobalParams.dur = true;
    Lock::GlobalWrite lk;
    const std::string path = makeFile("test.0", 'a');
    DurableMappedFile mmf;
    ASSERT_TRUE(mmf.open(path, false));
    char* priv = static_cast<char*>(mmf.privateView());
    MemoryMappedFile::makeRangeWritable(priv, 8);
    std::memcpy(priv, "private", 7);
    EXPECT_EQ(std::string(priv, 7), "private");
    EXPECT_EQ(std::string(static_cast<char*>(mmf.view_write()), 7), "aaaaaaa");
    EXPECT_EQ(TelvoFile::flushAll(true), 1);
    EXPECT_EQ(readFile(path), std::string(4096, 'a'));

    mmf.refreshPrivateView();
    EXPECT_EQ(mmf.privateView(), priv);
    EXPECT_EQ(std::string(priv, 7), "aaaaaaa");

    // The write view reaches the file; the remapped private view sees it.
    std::memcpy(mmf.view_write(), "shared", 6);
    EXPECT_EQ(std::string(priv, 6), "shared");
    mmf.flush(true);
    EXPECT_EQ(readFile(path).substr(0, 6), "shared");
}

TEST_F(DurableMappedFileTest, MakingAChunkWritableCoversEveryPrivateViewInIt) {
    storageGlobalParams.dur = true;
    Lock::GlobalWrite lk;
    DurableMappedFile first;
    DurableMappedFile second;
    ASSERT_TRUE(first.open(makeFile("test.0", 'a'), false));
    ASSERT_TRUE(second.open(makeFile("test.1", 'b'), false));
    char* a = static_cast<char*>(first.privateView());
    char* b = static_cast<char*>(second.privateView());
    const auto chunk = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) >> 26; };
    if (chunk(a) != chunk(b) || chunk(a) != chunk(a + 4095) || chunk(b) != chunk(b + 4095))
        GTEST_SKIP() << "the kernel placed the views in different chunks";
    EXPECT_FALSE(WritableChunks::get(chunk(a)));
    MemoryMappedFile::makeRangeWritable(a, 1);
    EXPECT_TRUE(WritableChunks::get(chunk(a)));
    b[0] = 'B';
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(static_cast<char*>(second.view_write())[0], 'b');
    first.close();
    EXPECT_FALSE(WritableChunks::get(chunk(a)));
}

// Advised for reading at random, every view of a file is, the private view
// of a journaled file and its remapped successor included, and a file not
// advised keeps the kernel's reading around; the views read the file's
// bytes either way.
TEST_F(DurableMappedFileTest, RandomAccessAdviceReachesEveryView) {
    for (const bool journaled : {false, true}) {
        for (const bool advised : {false, true}) {
            SCOPED_TRACE(std::string(journaled ? "journaled" : "not journaled") + (advised ? ", advised" : ""));
            storageGlobalParams.dur = journaled;
            Lock::GlobalWrite lk;
            DurableMappedFile mmf;
            ASSERT_TRUE(mmf.open(makeFile("test.0", 'r', 8192), false));
            if (advised)
                mmf.adviseRandomAccess();
            for (const void* view : {mmf.view_write(), mmf.privateView()}) {
                const std::string flags = unittest::mappingFlags(view);
                ASSERT_FALSE(flags.empty());
                EXPECT_EQ(advised, flags.find(" rr ") != std::string::npos) << flags;
                EXPECT_EQ(static_cast<const char*>(view)[8191], 'r');
            }
            if (journaled) {
                mmf.refreshPrivateView();
                const std::string flags = unittest::mappingFlags(mmf.privateView());
                EXPECT_EQ(advised, flags.find(" rr ") != std::string::npos) << flags;
                EXPECT_EQ(static_cast<const char*>(mmf.privateView())[0], 'r');
            }
        }
    }
}

TEST_F(DurableMappedFileTest, RefreshNeedsJournaling) {
    Lock::GlobalWrite lk;
    DurableMappedFile mmf;
    ASSERT_TRUE(mmf.open(makeFile("test.0", 'a'), false));
    EXPECT_TRUE(unittest::failsVerify([&] { mmf.refreshPrivateView(); }, "storageGlobalParams.dur"));
}

TEST_F(DurableMappedFileTest, ClosingNeedsAWriteLockUnlessNeverOpened) {
    unittest::LogLevel level(3);
    unittest::LogCapture logs;
    {
        DurableMappedFile never;
        never.close();
    }
    EXPECT_EQ(logs.count("mmf close "), 2);

    auto mmf = std::make_unique<DurableMappedFile>();
    {
        Lock::GlobalWrite lk;
        ASSERT_TRUE(mmf->open(makeFile("test.0", 'a'), false));
    }
    EXPECT_GE(logs.count("mmf open "), 1);
    EXPECT_GE(logs.count("mmf finishOpening "), 1);
    EXPECT_TRUE(unittest::failsVerify([&] { mmf->close(); }, "inShutdown()"));
    EXPECT_NE(mmf->view_write(), nullptr);
    Lock::GlobalWrite lk;
    mmf.reset();
}

}  // namespace
}  // namespace telvo
