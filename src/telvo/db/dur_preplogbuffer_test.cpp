/*
 * Checks that preparing a journal section turns noted operations and write intents into the exact
 * bytes of a section body. The fixture opens files with patterned private views; tests either
 * declare ranges to the commit job and run prepLogBuffer, or hand intents straight to
 * prepBasicWrites, and compare the result with bytes assembled by Body. The commit job, the
 * journal and the private-view map are shared by the whole process, so what a test leaves in them
 * has to be undone. The global write lock is held from SetUp until TearDown.
 */
#include "telvo/db/dur_preplogbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/d_concurrency.h"
#include "telvo/db/dur_commitjob.h"
#include "telvo/db/dur_journal.h"
#include "telvo/db/dur_journalformat.h"
#include "telvo/db/durop.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/alignedbuilder.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using dur::commitJob;
using dur::WriteIntent;

constexpr std::size_t kFileBytes = 8192;

// The expected bytes of a section body, spelled out record by record.
class Body {
public:
    Body& u32(std::uint32_t v) {
        _bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return *this;
    }
    Body& u64(std::uint64_t v) {
        _bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return *this;
    }
    // Texts carry no length in a record; the zero byte ends them.
    Body& text(const std::string& s) {
        _bytes.append(s).push_back('\0');
        return *this;
    }
    Body& context(const std::string& db) {
        return u32(0xfffffffe).text(db);
    }
    // The record's order differs from the parameters': length, offset, file number, then the data.
    // The length stands first, where the other records have their op code. The data is copied at
    // once, so the view must already hold its final bytes.
    Body& entry(std::uint32_t fileNo, std::uint32_t ofs, const char* data, std::uint32_t len) {
        u32(len).u32(ofs).u32(fileNo);
        _bytes.append(data, len);
        return *this;
    }
    // Same layout as FileCreatedOp writes: op code, two zero words, length, relative path.
    Body& fileCreated(const std::string& relativePath, std::uint64_t len) {
        return u32(0xfffffffd).u64(0).u64(0).u64(len).text(relativePath);
    }
    const std::string& bytes() const {
        return _bytes;
    }

private:
    std::string _bytes;
};

std::string bodyOf(const AlignedBuilder& ab) {
    return std::string(ab.buf(), ab.len());
}

class PrepLogBufferTest : public unittest::StorageTest {
protected:
    // The base class goes first because the journal directory is made under the dbpath in force at
    // that moment.
    void SetUp() override {
        StorageTest::SetUp();
        storageGlobalParams.dur = true;
        fs::create_directories(dur::journalDirectoryPath());
        _lock = std::make_unique<Lock::GlobalWrite>();
    }
    // The order matters: pending intents point into the views, so the job is emptied before the
    // files are destroyed, and the files go while the global lock is still held. Cleanup of an
    // open journal is allowed just for this call, and the earlier setting is put back.
    void TearDown() override {
        resetJob();
        _files.clear();
        _lock.reset();
        if (dur::theJournal().isOpen()) {
            const bool allowed = dur::journalCleanupAllowed.exchange(true);
            dur::theJournal().cleanup(false);
            dur::journalCleanupAllowed.store(allowed);
        }
        StorageTest::TearDown();
    }

    // Opens <name> (kFileBytes long) with a private view whose bytes are a
    // pattern particular to the file.
    DurableMappedFile& open(const std::string& name) {
        const fs::path path = dir.path() / name;
        // The file gets its full length before it is opened.
        std::ofstream(path, std::ios::binary) << std::string(kFileBytes, '\0');
        auto f = std::make_unique<DurableMappedFile>();
        EXPECT_TRUE(f->open(path.string(), false));
        char* priv = static_cast<char*>(f->privateView());
        // Must precede the writes below, which go straight into the private view.
        dur::makeChunksWritable(priv, kFileBytes);
        // The file is added to _files only afterwards, so size() is its index: byte 0 is 0 in the
        // first file, 31 in the second and 62 in the third. Data taken from the wrong file at the
        // same offset therefore differs.
        for (std::size_t i = 0; i < kFileBytes; ++i)
            priv[i] = static_cast<char>(i * 7 + _files.size() * 31);
        // The vector holds pointers, so references handed out earlier stay valid when it grows.
        _files.push_back(std::move(f));
        return *_files.back();
    }

    // ofs is not checked; the boundary test uses kFileBytes to get the address just past the view.
    static char* at(DurableMappedFile& f, std::size_t ofs) {
        return static_cast<char*>(f.privateView()) + ofs;
    }

    static void declare(DurableMappedFile& f, std::size_t ofs, int len) {
        mutex::Guard lk(commitJob.groupCommitMutex);
        commitJob.noteWrite(at(f, ofs), len);
    }

    static void resetJob() {
        mutex::Guard lk(commitJob.groupCommitMutex);
        commitJob.resetAfterCommit();
    }

    // Takes the intents by value, so a case's own list stays as written whatever the preparation
    // does with it.
    static std::string prepare(std::vector<WriteIntent> intents) {
        AlignedBuilder ab(4096);
        dur::prepBasicWrites(ab, intents);
        return bodyOf(ab);
    }

    // The views must lie in opening order for the address order of a case.
    static void expectAscending(const std::vector<DurableMappedFile*>& files) {
        for (std::size_t i = 1; i < files.size(); ++i)
            ASSERT_LT(files[i - 1]->privateView(), files[i]->privateView());
    }

    std::vector<std::unique_ptr<DurableMappedFile>> _files;
    std::unique_ptr<Lock::GlobalWrite> _lock;
};

TEST_F(PrepLogBufferTest, SectionHoldsOperationsThenMergedWritesOfTwoDataFilesAndTheNamespaceFile) {
    DurableMappedFile& a0 = open("a.0");
    DurableMappedFile& a1 = open("a.1");
    DurableMappedFile& ans = open("a.ns");
    // The expected entries are in address order, which matches the order of opening only if the
    // views ascend.
    expectAscending({&a0, &a1, &ans});

    commitJob.noteDurOp(std::make_shared<dur::FileCreatedOp>((dir.path() / "a.1").string(), kFileBytes));
    declare(ans, 16, 8);
    declare(a0, 150, 150);  // [150,300) overlaps [100,200): one entry
    declare(a1, 0, 4);
    declare(a0, 100, 100);
    declare(a0, 408, 8);  // [400,408) and [408,416) only touch: two entries
    declare(a0, 400, 8);

    // The header and the buffer start with stale contents; prepLogBuffer must replace the numbers
    // and drop the old text.
    dur::JSectHeader h;
    h.seqNumber = 77;
    h.fileId = 77;
    AlignedBuilder ab(4096);
    ab.appendStr("left over from the last commit");
    {
        mutex::Guard lk(commitJob.groupCommitMutex);
        dur::prepLogBuffer(h, ab);
    }

    // The operation comes first, then a single context for database a. The ranges [100,200) and
    // [150,300) merge into offset 100, length 200, while the two that only touch stay apart. The
    // namespace file is numbered 0x7fffffff.
    const std::string expected = Body()
                                     .fileCreated("a.1", kFileBytes)
                                     .context("a")
                                     .entry(0, 100, at(a0, 100), 200)
                                     .entry(0, 400, at(a0, 400), 8)
                                     .entry(0, 408, at(a0, 408), 8)
                                     .entry(1, 0, at(a1, 0), 4)
                                     .entry(0x7fffffff, 16, at(ans, 16), 8)
                                     .bytes();
    EXPECT_EQ(bodyOf(ab), expected);
    EXPECT_EQ(h.sectionLen(), 0xffffffffu);
    EXPECT_EQ(std::uint64_t{h.seqNumber}, dur::theJournal().lastFlushTime());
    EXPECT_NE(std::uint64_t{h.fileId}, 0u);
    EXPECT_EQ(std::uint64_t{h.fileId}, dur::theJournal().curFileId());
    // Each file with a declared write is marked for remapping.
    EXPECT_TRUE(a0.needsRemap() && a1.needsRemap() && ans.needsRemap());
}

TEST_F(PrepLogBufferTest, AContextRecordPrecedesEachChangeOfDatabaseButLocalCarriesAFlag) {
    DurableMappedFile& a0 = open("a.0");
    DurableMappedFile& local0 = open("local.0");
    DurableMappedFile& a1 = open("a.1");
    DurableMappedFile& b0 = open("b.0");
    DurableMappedFile& ans = open("a.ns");
    expectAscending({&a0, &local0, &a1, &b0, &ans});

    struct Case {
        const char* name;
        std::vector<WriteIntent> intents;
        std::string expected;
    };
    // Intents are listed out of address order on purpose. Sorted, the first case runs a.0,
    // local.0, a.1, a.ns: the local entry has the top bit set in its file number, needs no context
    // and leaves a's in force, so a.1 needs no new one. In the second, b.0 lies between two files
    // of a, so a's context has to be written again.
    const Case cases[] = {
        {"a, local, a, a: one context",
         {WriteIntent(at(a1, 8), 4), WriteIntent(at(local0, 0), 4), WriteIntent(at(a0, 0), 4),
          WriteIntent(at(ans, 0), 4)},
         Body()
             .context("a")
             .entry(0, 0, at(a0, 0), 4)
             .entry(0x80000000, 0, at(local0, 0), 4)
             .entry(1, 8, at(a1, 8), 4)
             .entry(0x7fffffff, 0, at(ans, 0), 4)
             .bytes()},
        {"a, b, a: three contexts",
         {WriteIntent(at(ans, 4), 2), WriteIntent(at(b0, 4), 2), WriteIntent(at(a0, 4), 2)},
         Body()
             .context("a")
             .entry(0, 4, at(a0, 4), 2)
             .context("b")
             .entry(0, 4, at(b0, 4), 2)
             .context("a")
             .entry(0x7fffffff, 4, at(ans, 4), 2)
             .bytes()},
        {"local only: no context",
         {WriteIntent(at(local0, 100), 3)},
         Body().entry(0x80000000, 100, at(local0, 100), 3).bytes()},
        {"a range of no bytes is left out",
         {WriteIntent(at(a0, 50), 0), WriteIntent(at(a1, 60), 1)},
         Body().context("a").entry(1, 60, at(a1, 60), 1).bytes()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prepare(c.intents), c.expected) << c.name;
}

TEST_F(PrepLogBufferTest, ARangePastTheEndOfItsFileIsSplitAtTheBoundary) {
    DurableMappedFile& a0 = open("a.0");
    DurableMappedFile& b0 = open("b.0");
    // The mapping right after a.0's private view is b.0's write view; let
    // the private-view map resolve it to b.0 for the duration of the test.
    char* const pastEnd = at(a0, kFileBytes);
    // Where the system places the views is not under the test's control, so it is skipped when
    // they are not adjacent.
    if (pastEnd != b0.view_write())
        GTEST_SKIP() << "the views were not placed next to each other";
    privateViewMap.add(pastEnd, &b0);

    unittest::LogCapture logs;
    // Starts at 8192 - 6 = 8186 and runs for 16 bytes: 6 belong to a.0, and the other 10 start at
    // offset 0 of b.0, which needs its own context.
    const std::string body = prepare({WriteIntent(at(a0, kFileBytes - 6), 16)});
    // Taken out before the files are destroyed, or the map would keep an entry for a view that no
    // longer exists.
    privateViewMap.remove(pastEnd);

    EXPECT_EQ(body, Body()
                        .context("a")
                        .entry(0, kFileBytes - 6, at(a0, kFileBytes - 6), 6)
                        .context("b")
                        .entry(0, 0, pastEnd, 10)
                        .bytes());
    EXPECT_EQ(logs.count("journal info splitting prepBasicWrite at boundary"), 1);
}

TEST_F(PrepLogBufferTest, AnAddressInNoPrivateViewIsAJournalingFailure) {
    // Ordinary stack memory, which belongs to no mapped file.
    char heap[16] = {};
    unittest::LogCapture logs;
    EXPECT_TRUE(unittest::failsVerify([&] { prepare({WriteIntent(heap, 8)}); }, "false"));
    EXPECT_EQ(logs.count("findMMF_inlock failed "), 1);
    EXPECT_EQ(logs.count("journaling failure/error: view pointer cannot be resolved "), 1);
    // The map's mutex was released on the way out.
    std::size_t ofs;
    EXPECT_EQ(privateViewMap.find(heap, ofs), nullptr);
}

TEST_F(PrepLogBufferTest, ACommitOfOperationsAloneJournalsJustTheirRecords) {
    // Neither file exists on disk; preparing the section needs just the path and length. With no
    // writes declared there is no context record, and the operations keep the order in which they
    // were noted.
    commitJob.noteDurOp(std::make_shared<dur::FileCreatedOp>((dir.path() / "c.0").string(), 1 << 20));
    commitJob.noteDurOp(std::make_shared<dur::FileCreatedOp>((dir.path() / "c.ns").string(), 1 << 16));
    dur::JSectHeader h;
    AlignedBuilder ab(4096);
    {
        mutex::Guard lk(commitJob.groupCommitMutex);
        dur::prepLogBuffer(h, ab);
    }
    EXPECT_EQ(bodyOf(ab), Body().fileCreated("c.0", 1 << 20).fileCreated("c.ns", 1 << 16).bytes());
}

}  // namespace
}  // namespace telvo
