/*
 * Checks, byte for byte, the section body that journal preparation emits. Body spells out the
 * expected records, while the fixture opens mapped files under the global write lock and either
 * notes work in commitJob for prepLogBuffer or hands intents straight to prepBasicWrites. Expected
 * data is copied from the same private views that the code reads, so a view must not change
 * between building the two.
 */
#include "telvo/db/dur/dur_preplogbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/durop.h"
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

char* at(DurableMappedFile& f, std::size_t ofs) {
    return static_cast<char*>(f.privateView()) + ofs;
}

// A write entry expected in a section body: `fileNo` as journaled (with the
// flag of "local"), `ofs` and `len` in the private view of `file`.
struct Write {
    std::string db;
    std::uint32_t fileNo;
    DurableMappedFile* file;
    std::uint32_t ofs;
    std::uint32_t len;
};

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
    Body& text(const std::string& s) {
        _bytes.append(s).push_back('\0');
        return *this;
    }
    Body& context(const std::string& db) {
        return u32(0xfffffffe).text(db);
    }
    // Lays out the 12-byte JEntry, then the data, whose length is passed explicitly because it may
    // contain zero bytes.
    Body& entry(std::uint32_t fileNo, std::uint32_t ofs, const char* data, std::uint32_t len) {
        u32(len).u32(ofs).u32(fileNo);
        _bytes.append(data, len);
        return *this;
    }
    // The record carries the path relative to the data directory, although the tests create the
    // operation with the full path.
    Body& fileCreated(const std::string& relativePath, std::uint64_t len) {
        return u32(0xfffffffd).u64(0).u64(0).u64(len).text(relativePath);
    }
    // The entries of `writes` in the order of their addresses, wherever the
    // views were placed, with a context record at each change of database
    // and none for "local".
    Body& inAddressOrder(std::vector<Write> writes) {
        // std::less orders pointers into different views, where a plain < promises nothing.
        // prepBasicWrites sorts by end, not start, but the two orders agree for entries that do
        // not overlap.
        std::sort(writes.begin(), writes.end(), [](const Write& x, const Write& y) {
            return std::less<const char*>()(at(*x.file, x.ofs), at(*y.file, y.ofs));
        });
        std::string lastDb;
        for (const Write& w : writes) {
            // A write to local neither gets a context nor replaces the last one: a, local, a
            // yields one context record, while a, b, a yields three.
            if (w.db != "local" && w.db != lastDb)
                context(lastDb = w.db);
            entry(w.fileNo, w.ofs, at(*w.file, w.ofs), w.len);
        }
        return *this;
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
    void SetUp() override {
        StorageTest::SetUp();
        // prepSection verifies this flag and checks the commit's locks, and prepLogBuffer may open
        // a journal file, so the flag, the directory and the global lock must be in place before a
        // test runs.
        storageGlobalParams.dur = true;
        fs::create_directories(dur::journalDirectoryPath());
        _lock = std::make_unique<Lock::GlobalWrite>();
    }
    void TearDown() override {
        // The job's intents point into the private views, so they are dropped before the files are
        // destroyed.
        resetJob();
        _files.clear();
        _lock.reset();
        if (dur::theJournal().isOpen()) {
            // exchange returns the earlier setting, so cleanup is allowed just for this call and
            // the setting is then put back.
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
        std::ofstream(path, std::ios::binary) << std::string(kFileBytes, '\0');
        auto f = std::make_unique<DurableMappedFile>();
        EXPECT_TRUE(f->open(path.string(), false));
        char* priv = static_cast<char*>(f->privateView());
        dur::makeChunksWritable(priv, kFileBytes);
        // The number of files already open shifts the pattern, so byte 0 is 0, 31 and 62 in the
        // first three files and bytes taken from the wrong file show up.
        for (std::size_t i = 0; i < kFileBytes; ++i)
            priv[i] = static_cast<char>(i * 7 + _files.size() * 31);
        _files.push_back(std::move(f));
        // The vector holds pointers, so references returned earlier stay valid when it grows.
        return *_files.back();
    }

    static void declare(DurableMappedFile& f, std::size_t ofs, int len) {
        mutex::Guard lk(commitJob.groupCommitMutex);
        commitJob.noteWrite(at(f, ofs), len);
    }

    static void resetJob() {
        mutex::Guard lk(commitJob.groupCommitMutex);
        commitJob.resetAfterCommit();
    }

    // Takes the intents by value because prepBasicWrites sorts them in place. It bypasses
    // commitJob and the section header, so only write entries and context records come out.
    static std::string prepare(std::vector<WriteIntent> intents) {
        AlignedBuilder ab(4096);
        dur::prepBasicWrites(ab, intents);
        return bodyOf(ab);
    }

    std::vector<std::unique_ptr<DurableMappedFile>> _files;
    std::unique_ptr<Lock::GlobalWrite> _lock;
};

TEST_F(PrepLogBufferTest, SectionHoldsOperationsThenMergedWritesOfTwoDataFilesAndTheNamespaceFile) {
    DurableMappedFile& a0 = open("a.0");
    DurableMappedFile& a1 = open("a.1");
    DurableMappedFile& ans = open("a.ns");

    commitJob.noteDurOp(std::make_shared<dur::FileCreatedOp>((dir.path() / "a.1").string(), kFileBytes));
    // The writes are declared out of address order. Sorted by end, [100,200) comes before
    // [150,300), which starts below 200, so the pair becomes one entry of 200 bytes at offset 100.
    declare(ans, 16, 8);
    declare(a0, 150, 150);  // [150,300) overlaps [100,200): one entry
    declare(a1, 0, 4);
    declare(a0, 100, 100);
    declare(a0, 408, 8);  // [400,408) and [408,416) only touch: two entries
    declare(a0, 400, 8);

    dur::JSectHeader h;
    // These values and the leftover text below must be gone afterwards: sectionStart resets the
    // builder and overwrites the header's fields.
    h.seqNumber = 77;
    h.fileId = 77;
    AlignedBuilder ab(4096);
    ab.appendStr("left over from the last commit");
    {
        mutex::Guard lk(commitJob.groupCommitMutex);
        dur::prepLogBuffer(h, ab);
    }

    const std::string expected = Body()
                                     .fileCreated("a.1", kFileBytes)
                                     .inAddressOrder({{"a", 0, &a0, 100, 200},
                                                      {"a", 0, &a0, 400, 8},
                                                      {"a", 0, &a0, 408, 8},
                                                      {"a", 1, &a1, 0, 4},
                                                      {"a", 0x7fffffff, &ans, 16, 8}})
                                     .bytes();
    EXPECT_EQ(bodyOf(ab), expected);
    EXPECT_EQ(h.sectionLen(), 0xffffffffu);
    EXPECT_EQ(std::uint64_t{h.seqNumber}, dur::theJournal().lastFlushTime());
    // A journal file is opened, if none is, before the header is filled; in the other order the
    // header could not carry the id of the file the section goes into.
    EXPECT_NE(std::uint64_t{h.fileId}, 0u);
    EXPECT_EQ(std::uint64_t{h.fileId}, dur::theJournal().curFileId());
    EXPECT_TRUE(a0.needsRemap() && a1.needsRemap() && ans.needsRemap());
}

TEST_F(PrepLogBufferTest, AContextRecordPrecedesEachChangeOfDatabaseButLocalCarriesAFlag) {
    DurableMappedFile& a0 = open("a.0");
    DurableMappedFile& local0 = open("local.0");
    DurableMappedFile& a1 = open("a.1");
    DurableMappedFile& b0 = open("b.0");
    DurableMappedFile& ans = open("a.ns");

    struct Case {
        const char* name;
        std::vector<WriteIntent> intents;
        std::string expected;
    };
    // The number of contexts depends on where the views lie: with b between the two files of a
    // there are three, with b first or last there are two. The range of no bytes returns before
    // its file is looked up, so it adds neither entry nor context.
    const Case cases[] = {
        {"a and local: one context, local flagged",
         {WriteIntent(at(a1, 8), 4), WriteIntent(at(local0, 0), 4), WriteIntent(at(a0, 0), 4),
          WriteIntent(at(ans, 0), 4)},
         Body()
             .inAddressOrder({{"a", 0, &a0, 0, 4},
                              {"local", 0x80000000, &local0, 0, 4},
                              {"a", 1, &a1, 8, 4},
                              {"a", 0x7fffffff, &ans, 0, 4}})
             .bytes()},
        {"a and b: a context at each change",
         {WriteIntent(at(ans, 4), 2), WriteIntent(at(b0, 4), 2), WriteIntent(at(a0, 4), 2)},
         Body()
             .inAddressOrder({{"a", 0, &a0, 4, 2}, {"b", 0, &b0, 4, 2}, {"a", 0x7fffffff, &ans, 4, 2}})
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
    // Where the kernel puts views is its choice; two stand-in views, b.0's
    // right after a.0's, are registered in the private-view map for the
    // duration of the test.
    std::string views(2 * kFileBytes, '\0');
    for (std::size_t i = 0; i < views.size(); ++i)
        views[i] = static_cast<char>(i * 13);
    char* const aView = views.data();
    char* const pastEnd = aView + kFileBytes;
    privateViewMap.add(aView, &a0);
    privateViewMap.add(pastEnd, &b0);

    unittest::LogCapture logs;
    // The range starts at offset 8186 of a.0, so the first pass writes 8192 - 8186 = 6 bytes. The
    // second resolves the next address to offset 0 of b.0 and writes the other 10, after a context
    // record for the new database.
    const std::string body = prepare({WriteIntent(pastEnd - 6, 16)});
    // The map must forget both addresses before the string that holds them is freed.
    privateViewMap.remove(aView);
    privateViewMap.remove(pastEnd);

    EXPECT_EQ(body, Body()
                        .context("a")
                        .entry(0, kFileBytes - 6, pastEnd - 6, 6)
                        .context("b")
                        .entry(0, 0, pastEnd, 10)
                        .bytes());
    EXPECT_EQ(logs.count("journal info splitting prepBasicWrite at boundary"), 1);
}

TEST_F(PrepLogBufferTest, AnAddressInNoPrivateViewIsAJournalingFailure) {
    char heap[16] = {};
    unittest::LogCapture logs;
    // The lookup fails before anything is appended, and the failure surfaces as a failed verify
    // whose condition is false.
    EXPECT_TRUE(unittest::failsVerify([&] { prepare({WriteIntent(heap, 8)}); }, "false"));
    EXPECT_EQ(logs.count("findMMF_inlock failed "), 1);
    EXPECT_EQ(logs.count("journaling failure/error: view pointer cannot be resolved "), 1);
    // The map's mutex was released on the way out.
    std::size_t ofs;
    EXPECT_EQ(privateViewMap.find(heap, ofs), nullptr);
}

// prepBasicWrites verifies that it gets at least one intent, so prepSection has to skip it when
// only operations were noted. The body is then their records in the order noted, with no context
// record.
TEST_F(PrepLogBufferTest, ACommitOfOperationsAloneJournalsJustTheirRecords) {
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
