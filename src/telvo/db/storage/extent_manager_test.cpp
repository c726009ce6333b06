#include "telvo/db/storage/extent_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/client.h"
#include "telvo/db/d_concurrency.h"
#include "telvo/db/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/assert_util.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

constexpr int kMB = 1024 * 1024;

ExtentManager* currentForTest = nullptr;

class ExtentManagerTest : public unittest::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        setCurrentExtentManagerLookup([] { return currentForTest; });
    }
    void TearDown() override {
        setCurrentExtentManagerLookup(nullptr);
        currentForTest = nullptr;
        StorageTest::TearDown();
    }
    std::unique_ptr<ExtentManager> manager() {
        return std::make_unique<ExtentManager>("test", dir.path().string(), false);
    }
    // A fresh extent of `length` bytes carved from file 0.
    static DiskLoc newExtent(ExtentManager& em, const char* ns, int length) {
        DataFile* df = em.getFile(0);
        const DiskLoc loc = df->allocExtentArea(length);
        Extent* e = em.getExtent(loc, false);
        getDur().writing(e)->init(ns, length, loc.a(), loc.getOfs(), false);
        return loc;
    }
};

TEST_F(ExtentManagerTest, InitOpensTheConsecutiveInitializedFiles) {
    Lock::GlobalWrite lk;
    {
        auto em = manager();
        ASSERT_TRUE(em->init().isOK());
        EXPECT_EQ(em->numFiles(), 0);
        em->getFile(0);
        em->getFile(1);
        EXPECT_EQ(em->numFiles(), 2);
        EXPECT_EQ(em->fileName(1), dir.file("test.1"));
    }
    // A preallocated file that never received its header ends the list.
    const std::string third = dir.file("test.2");
    std::ofstream(third, std::ios::binary).close();
    fs::resize_file(third, 16 * kMB);
    auto em = manager();
    ASSERT_TRUE(em->init().isOK());
    EXPECT_EQ(em->numFiles(), 2);
    EXPECT_TRUE(fs::exists(third));
    EXPECT_TRUE(unittest::failsVerify([&] { (void)em->init(); }, "_files.size() == 0"));
}

TEST_F(ExtentManagerTest, WithOneDirectoryPerDatabase) {
    ExtentManager em("other", dir.path().string(), true);
    EXPECT_EQ(em.fileName(3), (dir.path() / "other" / "other.3").string());
}

TEST_F(ExtentManagerTest, ANewFileIsNeverSmallerThanThePreviousOne) {
    Lock::GlobalWrite lk;
    auto em = manager();
    DataFile* first = em->getFile(0, 100 * kMB);
    EXPECT_EQ(first->header()->fileLength, 128 * kMB);
    DataFile* second = em->getFile(1);
    EXPECT_EQ(second->header()->fileLength, 128 * kMB);
    EXPECT_EQ(em->getFile(1), second);
}

TEST_F(ExtentManagerTest, BadFileNumbersAre10295) {
    Lock::GlobalWrite lk;
    auto em = manager();
    for (int n : {16000, -1}) {
        try {
            em->getFile(n);
            ADD_FAILURE() << n;
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), 10295);
            EXPECT_EQ(std::string(e.what()).rfind("getFile(): bad file number value (corrupt db?). See ", 0), 0u);
        }
    }
}

TEST_F(ExtentManagerTest, CreatingAFileNeedsTheWriteLock) {
    auto em = manager();
    unittest::LogCapture logs;
    EXPECT_TRUE(unittest::failsVerify([&] { em->getFile(0); }, "false"));
    EXPECT_EQ(logs.count("error: getFile() called in a read lock, yet file to return is not yet open"), 1);
    EXPECT_FALSE(fs::exists(dir.file("test.0")));
}

TEST_F(ExtentManagerTest, LocationsOutsideTheFilesAreRefused) {
    Lock::GlobalWrite lk;
    auto em = manager();
    em->getFile(0);
    for (int ofs : {100, 8191, 16 * kMB - 8, 16 * kMB + 4096}) {
        try {
            em->recordFor(DiskLoc(0, ofs));
            ADD_FAILURE() << ofs;
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), 13440) << ofs;
        }
    }
    unittest::LogCapture logs;
    EXPECT_TRUE(unittest::failsVerify([&] { em->recordFor(DiskLoc(1, 8192)); },
                                      "n >= 0 && n < static_cast<int>(_files.size())"));
    EXPECT_EQ(logs.count("uh oh: 1"), 1);
    EXPECT_TRUE(unittest::failsVerify([&] { em->recordFor(DiskLoc()); }, "!isNull()"));
}

TEST_F(ExtentManagerTest, NavigatesChainsAndRecords) {
    Lock::GlobalWrite lk;
    auto em = manager();
    currentForTest = em.get();
    const DiskLoc a = newExtent(*em, "test.c", 8192);
    const DiskLoc b = newExtent(*em, "test.c", 8192);
    EXPECT_EQ(a, DiskLoc(0, 8192));
    EXPECT_EQ(b, DiskLoc(0, 16384));
    Extent* ea = a.ext();
    Extent* eb = b.ext();
    ea->xnext = b;
    eb->xprev = a;
    EXPECT_EQ(em->getNextExtent(ea), eb);
    EXPECT_EQ(em->getPrevExtent(eb), ea);
    EXPECT_EQ(em->getNextExtent(eb), nullptr);
    EXPECT_EQ(em->getPrevExtent(ea), nullptr);

    // A record holding {x: 5} at the start of extent b's free space.
    const DiskLoc recordLoc(0, b.getOfs() + Extent::HeaderSize);
    BSONObjBuilder builder;
    builder.append("x", 5);
    const BSONObj doc = builder.obj();
    Record* r = recordLoc.rec();
    r->lengthWithHeaders() = Record::HeaderSize + doc.objsize();
    r->extentOfs() = b.getOfs();
    r->nextOfs() = -1;
    r->prevOfs() = -1;
    std::memcpy(r->data(), doc.bytes(), doc.objsize());
    EXPECT_EQ(em->extentLocFor(recordLoc), b);
    EXPECT_EQ(em->extentFor(recordLoc), eb);
    EXPECT_TRUE(recordLoc.obj().binaryEqual(doc));
    EXPECT_EQ(reinterpret_cast<char*>(recordLoc.drec()), reinterpret_cast<char*>(r));

    eb->magic = 0;
    EXPECT_TRUE(unittest::failsVerify([&] { em->extentFor(recordLoc); }, "e->isOk()"));
    EXPECT_EQ(em->getExtent(b, false), eb);
}

TEST_F(ExtentManagerTest, TheFreeListIsInstalledOnce) {
    auto em = manager();
    EXPECT_FALSE(em->hasFreeList());
    alignas(8) char first[496];
    alignas(8) char other[496];
    em->initFreeList(reinterpret_cast<NamespaceDetails*>(first));
    EXPECT_TRUE(em->hasFreeList());
    em->initFreeList(reinterpret_cast<NamespaceDetails*>(first));
    EXPECT_TRUE(unittest::failsVerify([&] { em->initFreeList(reinterpret_cast<NamespaceDetails*>(other)); },
                                      "_freeListDetails == freeListDetails"));
}

TEST_F(ExtentManagerTest, ResetClosesEveryFile) {
    Lock::GlobalWrite lk;
    auto em = manager();
    em->getFile(0);
    em->reset();
    EXPECT_EQ(em->numFiles(), 0);
    MappedFilesSharedLock registry;
    EXPECT_EQ(TelvoFile::fileByPath(dir.file("test.0")), nullptr);
}

TEST_F(ExtentManagerTest, LocationAccessorsNeedAClientAndADatabase) {
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc(0, 8192).rec(); }, "database"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().rec(); }, "a() != -1"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().drec(); }, "_a != -1"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().ext(); }, "a() != -1"));
    std::thread([] { EXPECT_TRUE(unittest::failsVerify([] { DiskLoc(0, 8192).rec(); }, "c")); }).join();
}

}  // namespace
}  // namespace telvo
