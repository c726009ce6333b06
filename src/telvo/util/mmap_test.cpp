/*
 * Exercises memory-mapped files against real files in a temporary directory, from mapping and
 * creating through flushing to closing, plus the page-size checks. The tests share process-wide
 * state: the file registry, the mapped-byte total, the flush hooks, the era counter and the
 * allocator. Several expectations are exact totals, so a test that left a file mapped or a hook
 * installed would upset later ones. Closing happens under the exclusive registry lock and reading
 * the registry under the shared one. Cases meant to end the process run in a child.
 */
#include "telvo/unittest/file_bytes.h"
#include "telvo/util/mmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file.h"
#include "telvo/util/file_allocator.h"

namespace telvo {
namespace {

// SetUp calls this before each fixture test, but the allocator belongs to the process, so the
// static flag lets only the first call start it. It has to precede mapping, because map goes
// through allocateNow.
void startAllocatorOnce() {
    static std::once_flag once;
    std::call_once(once, [] { FileAllocator::get()->start(); });
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a following map sees its full size.
void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::string readMappedFile(const std::string& path) {
    return unittest::fileBytes(path);
}

// Closing needs the registry lock held exclusively, as every closer holds it.
void closeFile(TelvoFile& file) {
    MappedFilesExclusiveLock lk;
    // The destructor calls close a second time. By then there are no views and fd is -1, so
    // nothing is unmapped or closed twice.
    file.close();
}

class MemoryMappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        startAllocatorOnce();
    }
    // Each test gets a fresh fixture and so its own directory, which outlives the mapped files
    // declared in the test body.
    unittest::TempDir dir{"mmap"};
};

TEST_F(MemoryMappedFileTest, FlushAllWithoutFilesRunsBothHooks) {
    static int pre = 0;
    static int post = 0;
    // The counters are static so that the hooks can reach them without a capture, and a repeated
    // run must therefore reset them.
    pre = post = 0;
    TelvoFile::notifyPreFlush = [] { ++pre; };
    TelvoFile::notifyPostFlush = [] { ++post; };
    EXPECT_EQ(TelvoFile::flushAll(true), 0);
    EXPECT_EQ(TelvoFile::flushAll(false), 0);
    TelvoFile::notifyPreFlush = [] {};
    TelvoFile::notifyPostFlush = [] {};
    // Two flushAll calls leave each counter at 1, so just one of the calls runs the hooks.
    EXPECT_EQ(pre, 1);
    EXPECT_EQ(post, 1);
}

TEST_F(MemoryMappedFileTest, MapsTheExistingSizeAndWritesReachTheFile) {
    const std::string path = dir.file("a.0");
    writeFile(path, std::string(8192, 'x'));
    MemoryMappedFile mmf;
    // The length passed in is only a request: the file already holds 8192 bytes, so map replaces
    // 4096 with 8192.
    unsigned long long length = 4096;
    char* view = static_cast<char*>(mmf.map(path.c_str(), length));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(length, 8192u);
    EXPECT_EQ(mmf.length(), 8192u);
    EXPECT_EQ(TelvoFile::totalMappedBytes(), 8192);
    EXPECT_EQ(view[100], 'x');
    std::memcpy(view, "hello", 5);
    EXPECT_EQ(TelvoFile::flushAll(true), 1);
    // Five bytes were overwritten, so the sixth must still be the original x.
    EXPECT_EQ(readMappedFile(path).substr(0, 6), "hellox");
    closeFile(mmf);
    EXPECT_EQ(TelvoFile::totalMappedBytes(), 0);
}

TEST_F(MemoryMappedFileTest, SecondOpenOfTheSamePathFailsWith13617) {
    const std::string path = dir.file("same.0");
    writeFile(path, std::string(4096, 0));
    MemoryMappedFile first;
    ASSERT_NE(first.map(path.c_str()), nullptr);

    const auto cwd = std::filesystem::current_path();
    // From inside the directory, "./same.0" is another spelling of the path already open, so
    // comparing the strings as given would not detect the duplicate.
    std::filesystem::current_path(dir.path());
    MemoryMappedFile second;
    try {
        second.map("./same.0");
        ADD_FAILURE() << "a second open of the same file was accepted";
    } catch (const DBException& e) {
        EXPECT_EQ(e.getCode(), 13617);
    }
    std::filesystem::current_path(cwd);

    // The refused object must not take the first file out of the path map.
    closeFile(second);
    MappedFilesSharedLock lk;
    // The lock is the last local declared and so is released first, before the destructors of both
    // files take the exclusive lock.
    EXPECT_EQ(TelvoFile::fileByPath(path), &first);
}

TEST_F(MemoryMappedFileTest, NameTooLongIsRefusedNotCut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: the refused allocation leaves the allocator in its failed
    // state for the rest of the process.
    const std::string longName(300, 'n');
    // The exit code carries the result: 0 only if the 300-character name was refused, by null or
    // by exception, and no file exists under its first 255 characters.
    EXPECT_EXIT(
        {
            MemoryMappedFile mmf;
            unsigned long long length = 4096;
            bool refused = false;
            try {
                refused = mmf.map(dir.file(longName).c_str(), length) == nullptr;
            } catch (const DBException&) {
                refused = true;
            }
            const bool cutNameExists = std::filesystem::exists(dir.file(longName.substr(0, 255)));
            std::exit(refused && !cutNameExists ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "");
}

TEST_F(MemoryMappedFileTest, EmptyFileIsRefusedWithoutEndingTheProcess) {
    const std::string path = dir.file("empty.0");
    writeFile(path, "");
    MemoryMappedFile mmf;
    unittest::LogCapture logs;
    EXPECT_EQ(mmf.map(path.c_str()), nullptr);
    EXPECT_EQ(logs.count("the file is empty"), 1);
}

TEST_F(MemoryMappedFileTest, MissingFileLengthIsUserAssertion) {
    MemoryMappedFile mmf;
    try {
        mmf.map(dir.file("missing.0").c_str());
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 15922);
        EXPECT_NE(std::string(e.what()).find("couldn't get file length when opening mapping"),
                  std::string::npos);
    }
    try {
        // The failed length lookup threw before the object was touched, so the same object can be
        // used again. This overload reports its own code.
        mmf.map(dir.file("missing.0").c_str(), MemoryMappedFile::SEQUENTIAL);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 15923);
    }
}

TEST_F(MemoryMappedFileTest, CreateRefusesAnExistingFile) {
    const std::string path = dir.file("exists.0");
    writeFile(path, "x");
    MemoryMappedFile mmf;
    try {
        mmf.create(path, 4096, false);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13468);
    }
}

TEST_F(MemoryMappedFileTest, CreateAllocatesTheFileAtFullLength) {
    const std::string path = dir.file("new.0");
    MemoryMappedFile mmf;
    char* view = static_cast<char*>(mmf.create(path, 1 << 20, true));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
    EXPECT_EQ(view[(1 << 20) - 1], 0);
}

TEST_F(MemoryMappedFileTest, OnlySynchronousFlushes) {
    MemoryMappedFile mmf;
    try {
        // The sync check comes before the check for views, so this throws even though nothing is
        // mapped.
        mmf.flush(false);
        ADD_FAILURE();
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13056);
    }
    mmf.flush(true);  // no views: nothing to do
}

TEST_F(MemoryMappedFileTest, FlushableOfAClosedFileDoesNothing) {
    const std::string path = dir.file("closed.0");
    writeFile(path, std::string(4096, 0));
    auto mmf = std::make_unique<MemoryMappedFile>();
    ASSERT_NE(mmf->map(path.c_str()), nullptr);
    std::unique_ptr<TelvoFile::Flushable> flushable(mmf->makeFlushable());
    // The flushable still holds the address of the destroyed file. Its flush must look that
    // address up in the registry before dereferencing it, and return when it is absent.
    mmf.reset();
    flushable->flush();
}

TEST_F(MemoryMappedFileTest, ViewToFlushNeedsASingleView) {
    const std::string path = dir.file("views.0");
    writeFile(path, std::string(4096, 'v'));
    MemoryMappedFile mmf;
    ASSERT_NE(mmf.map(path.c_str()), nullptr);
    const char* readOnly = static_cast<const char*>(mmf.createReadOnlyMap());
    EXPECT_EQ(readOnly[0], 'v');
    EXPECT_TRUE(unittest::failsVerify([&] { mmf.viewToFlush(); }, "views.size() == 1"));
}

TEST_F(MemoryMappedFileTest, PrivateViewIsReadOnlyUntilMadeWritable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = dir.file("private.0");
    writeFile(path, std::string(4096, 'p'));
    MemoryMappedFile mmf;
    ASSERT_NE(mmf.map(path.c_str()), nullptr);
    char* priv = static_cast<char*>(mmf.createPrivateMap());
    EXPECT_EQ(priv[0], 'p');
    // Write access to a private view comes only from a later mprotect, so this store faults. It
    // runs in the child, and the parent carries on.
    EXPECT_DEATH({ priv[0] = 'q'; }, "");
}

TEST_F(MemoryMappedFileTest, CloseAllFilesClosesEveryFileAndRefusesReentry) {
    // A file whose close runs closeAllFiles again, as a re-entrant caller.
    class ReentrantFile : public TelvoFile {
    public:
        ReentrantFile() {
            registerFile();
        }
        ~ReentrantFile() override {
            MappedFilesExclusiveLock lk;
            unregisterFile();
        }
        unsigned long long identifier() const override {
            return 0;
        }
        void close() override {
            // This runs while the outer closeAllFiles is still in progress. The separate stream
            // shows that the nested call wrote its warning and no "finished" message.
            TelvoFile::closeAllFiles(inner);
            unregisterFile();
        }
        void flush(bool) override {}
        Flushable* makeFlushable() override {
            return nullptr;
        }
        unsigned long long length() const override {
            return 0;
        }
        std::stringstream inner;
    };

    const std::string path = dir.file("all.0");
    writeFile(path, std::string(4096, 0));
    MemoryMappedFile mmf;
    ASSERT_NE(mmf.map(path.c_str()), nullptr);
    ReentrantFile reentrant;
    std::stringstream message;
    TelvoFile::closeAllFiles(message);
    EXPECT_EQ(message.str(), "closeAllFiles() finished");
    EXPECT_EQ(reentrant.inner.str(), "warning closingAllFiles=1\n");
    MappedFilesSharedLock lk;
    EXPECT_TRUE(TelvoFile::registeredFiles().empty());
    EXPECT_EQ(TelvoFile::totalMappedBytes(), 0);
}

TEST(MappedFilesLock, EveryExclusiveAcquisitionAdvancesTheEra) {
    const int before = TelvoFile::mapEra();
    EXPECT_GE(before, 99);
    {
        MappedFilesExclusiveLock outer;
        MappedFilesExclusiveLock nested;
    }
    {
        MappedFilesSharedLock shared;
    }
    // The outer and the nested acquisition count one each and the shared one counts nothing, hence
    // 2.
    EXPECT_EQ(TelvoFile::mapEra(), before + 2);
}

TEST(MappedFilesLock, UnregisteringNeedsTheExclusiveLock) {
    class Plain : public MemoryMappedFile {};
    Plain file;
    // close checks the lock before it changes anything, so the object stays intact and its
    // destructor can close it properly.
    EXPECT_TRUE(unittest::failsVerify([&] { file.close(); }, "_state.get() < 0"));
}

TEST(PageSize, ChecksRefuseImpossibleSizes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_GT(g_minOSPageSizeBytes, 0u);
    // Zero needs its own check, since 0 & (0 - 1) is 0 and would pass as a power of two.
    EXPECT_DEATH(checkPageSize(0), "");
    EXPECT_DEATH(checkPageSize(1000000), "");
    // 12288 is 3 * 4096: below the limit, but 12288 & 12287 is 8192, so it is no power of two.
    EXPECT_DEATH(checkPageSize(12288), "");
    checkPageSize(4096);
}

}  // namespace
}  // namespace telvo
