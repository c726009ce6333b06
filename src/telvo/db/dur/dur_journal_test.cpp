/*
 * Drives the write side of the journal against real files in temporary directories and compares
 * the bytes found on disk with the record structs. The fixture's tests append through
 * appendSection(), imitate a data-file flush by calling the two TelvoFile hooks, and then look at
 * which files exist, how long they are and what they hold. The writer behind theJournal(), the
 * data path, the file limit and the preallocation and cleanup flags are shared by the whole
 * process. Tests that change these settings put them back, and expected journal file names are
 * built from nextFileNumber() because earlier tests may have used up numbers.
 */
#include "telvo/db/dur/dur_journal.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/directory_syncs.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using dur::Journal;
using dur::theJournal;

// One page is the size of JHeader and also the unit sections are padded to, so the first section
// of a journal file starts at offset kPage.
constexpr std::uint64_t kPage = 8192;

std::vector<char> readFile(const fs::path& p) {
    const std::string bytes = unittest::fileBytes(p);
    return std::vector<char>(bytes.begin(), bytes.end());
}

void writeFile(const fs::path& p, const std::string& bytes) {
    // The stream closes when the function returns, so size and content checks made afterwards see
    // all the bytes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Copies a record out instead of casting the pointer, because the offset need not suit the
// alignment of T. There is no bounds check here: the caller must know that offset + sizeof(T) lies
// within bytes.
template <class T>
T recordAt(const std::vector<char>& bytes, std::size_t offset) {
    T record;
    // The record types have default member initialisers and so are not trivial, though they can
    // still be copied bytewise; the cast to void* keeps compilers from warning about that.
    std::memcpy(static_cast<void*>(&record), bytes.data() + offset, sizeof(T));
    return record;
}

// An empty range counts as zero, so a check of padding also passes when a section happens to fill
// its last page exactly.
bool allZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

TEST(RelativeDataPath, ThePartAfterTheDataPath) {
    const std::string saved = storageGlobalParams.dbpath;
    struct Case {
        const char* dbpath;
        const char* full;
        const char* relative;
    };
    // The data path may end in a slash or not, a backslash also counts as the separator, and a
    // path outside the data directory comes back unchanged.
    const Case cases[] = {
        {"/data/db/", "/data/db/test", "test"},
        {"/data/db", "/data/db/test/test", "test/test"},
        {"/data/db", "/data/db\\test", "test"},
        {"/data/db", "/elsewhere/test", "/elsewhere/test"},
    };
    for (const Case& c : cases) {
        storageGlobalParams.dbpath = c.dbpath;
        EXPECT_EQ(dur::relativeDataPath(c.full), c.relative) << c.full;
    }
    // The last case above logs the same warning, so the capture starts only after the loop and the
    // count of 1 belongs to the single call below.
    unittest::LogCapture logs;
    storageGlobalParams.dbpath = "/data/db";
    dur::relativeDataPath("/elsewhere/test");
    EXPECT_EQ(logs.count("warning file is not under db path? /elsewhere/test /data/db"), 1);
    // The checks in this test are EXPECT_ ones, which carry on after a failure, so the saved path
    // is put back for later tests even when one of them fails.
    storageGlobalParams.dbpath = saved;
}

TEST(JournalPaths, NamesInTheJournalDirectory) {
    const std::string saved = storageGlobalParams.dbpath;
    storageGlobalParams.dbpath = "/data/db";
    EXPECT_EQ(dur::journalDirectoryPath(), fs::path("/data/db/journal"));
    EXPECT_EQ(dur::lsnFilePath(), fs::path("/data/db/journal/lsn"));
    EXPECT_EQ(dur::preallocatedFilePath(2), fs::path("/data/db/journal/prealloc.2"));
    EXPECT_EQ(theJournal().journalFilePath(17), fs::path("/data/db/journal/j._17"));
    // NUM_PREALLOC_FILES is 3, so index 2 above is the last one accepted and 3 is the first to
    // fail.
    EXPECT_TRUE(unittest::failsVerify([] { dur::preallocatedFilePath(3); }, "n < NUM_PREALLOC_FILES"));
    storageGlobalParams.dbpath = saved;
}

TEST(JournalSpace, AsksForThreeFilesAndATenth) {
    const std::uint64_t saved = dur::DataLimitPerJournalFile;
    dur::DataLimitPerJournalFile = 1024ull * 1024 * 1024;
    // Three files of 1024 MB make 3072 MB, and a tenth more gives 3379.2; the shift to megabytes
    // drops the fraction.
    EXPECT_EQ(dur::journalSpaceNeeded() >> 20, 3379u);
    dur::DataLimitPerJournalFile = saved;
}

TEST(PreallocationSpeedTest, DecidesOnAClearSaving) {
    struct Case {
        long long newFileMillis;
        long long overwriteMillis;
        bool faster;
    };
    // The savings are 130, 100 and -130 milliseconds. The middle case shows that being quicker is
    // not enough: a saving of 100 is still refused.
    const Case cases[] = {{250, 120, true}, {220, 120, false}, {120, 250, false}};
    for (const Case& c : cases) {
        unittest::LogCapture logs;
        EXPECT_EQ(dur::preallocationSavesTime(c.newFileMillis, c.overwriteMillis), c.faster)
            << c.newFileMillis << " " << c.overwriteMillis;
        EXPECT_EQ(logs.count("preallocateIsFaster=true "), c.faster ? 1 : 0);
    }
    unittest::LogCapture logs;
    dur::preallocationSavesTime(250, 120);
    EXPECT_EQ(logs.count("preallocateIsFaster=true 2.6"), 1);
}

TEST(JournalingFailure, LogsAndFailsTheCheck) {
    unittest::LogCapture logs;
    // The failing expression is the bare word false, which says nothing about the cause, so the
    // log line checked below is what carries the reason.
    EXPECT_TRUE(unittest::failsVerify([] { dur::journalingFailure("view pointer cannot be resolved 1"); },
                                      "false"));
    EXPECT_EQ(logs.count("journaling failure/error: view pointer cannot be resolved 1"), 1);
}

TEST(JournalDirectory, ACreationFailureIsReportedAndRethrown) {
    unittest::TempDir dir("dbpath");
    const std::string saved = storageGlobalParams.dbpath;
    // A regular file where the data directory should be: nothing can be
    // created below it, whoever runs the test.
    writeFile(dir.path() / "notadir", "x");
    storageGlobalParams.dbpath = (dir.path() / "notadir").string();
    unittest::LogCapture logs;
    EXPECT_THROW(dur::createJournalDirectory(), fs::filesystem_error);
    EXPECT_EQ(logs.count("error creating directory " + dur::journalDirectoryPath().string() + ' '), 1);
    storageGlobalParams.dbpath = saved;
}

// A fresh data directory with its journal directory; the process-wide
// writer is closed and emptied again afterwards.
class JournalWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        _savedDbpath = storageGlobalParams.dbpath;
        _savedLimit = dur::DataLimitPerJournalFile;
        storageGlobalParams.dbpath = _dir.path().string();
        // With preallocation off, a journal file that is no longer needed is deleted and not
        // recycled, and with cleanup disallowed journalCleanup() leaves the journal alone until a
        // test turns the flag on.
        dur::preallocationInUse = false;
        dur::journalCleanupAllowed = false;
        // Works from the data path, so it has to follow the assignment of dbpath above.
        dur::createJournalDirectory();
    }

    void TearDown() override {
        // Without this flag journalCleanup() would do nothing, and the open writer would carry
        // over into the next test. The cleanup also has to come before dbpath is restored below,
        // since the journal directory's path is derived from it.
        dur::journalCleanupAllowed = true;
        // One test removes the journal directory itself, which leaves nothing to clean up.
        if (fs::exists(dur::journalDirectoryPath()))
            journalCleanup(false);
        dur::journalCleanupAllowed = false;
        dur::preallocationInUse = false;
        dur::DataLimitPerJournalFile = _savedLimit;
        storageGlobalParams.dbpath = _savedDbpath;
    }

    static fs::path journalFile(std::uint32_t n) {
        return theJournal().journalFilePath(n);
    }

    // Appends one section holding body as the group commit would.
    static void appendSection(const std::string& body) {
        // The section length stays at its initial 0xffffffff here; the real length is found in the
        // header read back from the file. The body is plain text and not a run of JEntry records,
        // so these sections serve to check framing and placement only.
        dur::JSectHeader h;
        h.seqNumber = theJournal().lastFlushTime();
        // Taken from the file that is open now, so a test has to call open() before its first
        // append.
        h.fileId = theJournal().curFileId();
        AlignedBuilder uncompressed(kPage);
        uncompressed.appendBuf(body.data(), body.size());
        dur::writeToJournal(h, uncompressed);
    }

    // Runs both hooks with nothing in between, so the sections appended before the call all
    // precede the start of the flush. A test that needs a section to land in the middle of a flush
    // calls the hooks itself.
    static void completeDataFlush() {
        TelvoFile::notifyPreFlush();
        TelvoFile::notifyPostFlush();
    }

    unittest::TempDir _dir{"dbpath"};
    std::string _savedDbpath;
    std::uint64_t _savedLimit = 0;
};

TEST_F(JournalWriterTest, CreatesTheDirectoryAndInstallsTheFlushHooks) {
    EXPECT_TRUE(fs::is_directory(_dir.path() / "journal"));
    EXPECT_EQ(theJournal().dir, dur::journalDirectoryPath().string());
    // completeDataFlush() reaches the journal only through these two pointers, so the tests of the
    // lsn file and of file removal depend on them.
    EXPECT_EQ(TelvoFile::notifyPreFlush, &Journal::preFlush);
    EXPECT_EQ(TelvoFile::notifyPostFlush, &Journal::flushCompleted);
    // An existing directory is fine.
    dur::createJournalDirectory();
}

// Each new entry of the journal directory, and the directory's own entry
// in the data directory, is flushed as it is made: a file whose entry a
// power loss takes away takes its acknowledged commits with it.
TEST_F(JournalWriterTest, NewEntriesAreFlushedIntoTheirDirectories) {
    const fs::path journalDir = dur::journalDirectoryPath();
    unittest::DirectorySyncs syncs;

    // SetUp() made the directory before syncs existed, so it is removed, while still empty, and
    // made again under observation.
    fs::remove(journalDir);
    dur::createJournalDirectory();
    EXPECT_EQ(syncs.count(_dir.path()), 1);
    // An existing directory is made again by nothing.
    dur::createJournalDirectory();
    EXPECT_EQ(syncs.count(_dir.path()), 1);

    // A new journal file, then one renamed from a preallocated file.
    syncs.clear();
    theJournal().open();
    EXPECT_EQ(syncs.count(journalDir), 1);
    // Small sections are padded to one page each, so the second one reaches this limit and causes
    // a rotation.
    dur::DataLimitPerJournalFile = 2 * kPage;
    dur::preallocateJournalFile(dur::preallocatedFilePath(0), 1024 * 1024);
    // Drops what was recorded while the preallocated file was being made, so that the count below
    // covers the rename alone.
    syncs.clear();
    appendSection("one");
    appendSection("two rotates into the preallocated file");
    EXPECT_EQ(syncs.count(journalDir), 1);
    EXPECT_FALSE(fs::exists(dur::preallocatedFilePath(0)));

    // The lsn file when it is first written, and its removal.
    fs::remove(dur::lsnFilePath());
    // The completed flush is what makes the next append write the lsn file.
    completeDataFlush();
    syncs.clear();
    appendSection("writes the lsn");
    ASSERT_TRUE(fs::exists(dur::lsnFilePath()));
    EXPECT_EQ(syncs.count(journalDir), 1);
    syncs.clear();
    dur::journalCleanupAllowed = true;
    journalCleanup(false);
    // A single directory flush covers the removal of several entries: the journal files and the
    // lsn file.
    EXPECT_EQ(syncs.count(journalDir), 1);
}

TEST_F(JournalWriterTest, PreallocatesZerosAndLeavesAnExistingFileAlone) {
    const fs::path p0 = dur::preallocatedFilePath(0);
    dur::preallocateJournalFile(p0, 2 * 1024 * 1024);
    const std::vector<char> bytes = readFile(p0);
    ASSERT_EQ(bytes.size(), 2u * 1024 * 1024);
    EXPECT_TRUE(allZero(bytes.data(), bytes.size()));

    const fs::path p1 = dur::preallocatedFilePath(1);
    writeFile(p1, "short");
    dur::preallocateJournalFile(p1, 1024 * 1024);
    // The existing file keeps its 5 bytes although 1 MB was asked for: a name that is present is
    // accepted without a look at its length.
    EXPECT_EQ(fs::file_size(p1), 5u);

    EXPECT_TRUE(unittest::failsVerify([] { dur::preallocateJournalFile(dur::preallocatedFilePath(2), 4096); },
                                      "len % BLKSZ == 0"));
}

TEST_F(JournalWriterTest, OpeningReusesAPreallocatedFile) {
    dur::preallocateJournalFile(dur::preallocatedFilePath(0), 1024 * 1024);
    // Read before open(), which uses this number up.
    const std::uint32_t n = theJournal().nextFileNumber();
    theJournal().open();
    EXPECT_FALSE(fs::exists(dur::preallocatedFilePath(0)));
    ASSERT_TRUE(fs::exists(journalFile(n)));
    // The length shows that the preallocated file was taken over: a newly created journal file is
    // only one page long after open().
    EXPECT_EQ(fs::file_size(journalFile(n)), 1024u * 1024);
    EXPECT_EQ(theJournal().nextFileNumber(), n + 1);

    const auto header = recordAt<dur::JHeader>(readFile(journalFile(n)), 0);
    EXPECT_TRUE(header.valid());
    EXPECT_TRUE(header.versionOk());
    // The braces make an aligned copy. EXPECT_EQ takes its arguments by reference, and in the
    // packed JHeader the file id lies at offset 156, which is not a multiple of 8.
    EXPECT_EQ(std::uint64_t{header.fileId}, theJournal().curFileId());
    // The header keeps the path cut to its field, leaving a terminating zero.
    EXPECT_EQ(std::string(header.dbpath), journalFile(n).string().substr(0, sizeof(header.dbpath) - 1));
}

TEST_F(JournalWriterTest, ASectionReadsBackByteForByte) {
    const std::uint32_t n = theJournal().nextFileNumber();
    theJournal().open();
    // 20000 bytes span more than two pages. The pattern repeats every 251 bytes and takes the
    // values 0 to 250, so it includes zero bytes and bytes above 127, which text handling or sign
    // errors would spoil.
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body.push_back(static_cast<char>((i * 7919) % 251));
    // A reference to the live counters, so the reads after the append see the new values. The
    // counters may already hold earlier tests' bytes, hence the comparison of differences.
    const dur::JournalStats::Interval& stats = dur::journalStats.current();
    const std::uint64_t journaledBefore = stats._journaledBytes;
    const std::uint64_t uncompressedBefore = stats._uncompressedBytes;
    appendSection(body);

    const std::vector<char> bytes = readFile(journalFile(n));
    const auto fileHeader = recordAt<dur::JHeader>(bytes, 0);
    const auto h = recordAt<dur::JSectHeader>(bytes, kPage);
    EXPECT_EQ(std::uint64_t{h.fileId}, std::uint64_t{fileHeader.fileId});
    EXPECT_EQ(std::uint64_t{h.seqNumber}, theJournal().lastFlushTime());
    // Guards the subtraction below: with a length under 52 the unsigned compressedLen would wrap
    // to a huge value.
    ASSERT_GT(h.sectionLen(), dur::kSectionFramingBytes);
    // The file was written ahead of the section: zeros follow it.
    ASSERT_GE(bytes.size(), kPage + h.sectionLenWithPadding());
    EXPECT_TRUE(allZero(bytes.data() + kPage + h.sectionLenWithPadding(),
                        bytes.size() - kPage - h.sectionLenWithPadding()));
    // written() counts padded sections only, neither the header page nor the zeros written ahead.
    EXPECT_EQ(theJournal().written(), h.sectionLenWithPadding());

    const char* section = bytes.data() + kPage;
    const std::size_t compressedLen = h.sectionLen() - dur::kSectionFramingBytes;
    std::string decompressed;
    ASSERT_TRUE(snappy::Uncompress(section + sizeof(dur::JSectHeader), compressedLen, &decompressed));
    EXPECT_EQ(decompressed, body);

    // sectionLen() includes the footer but not the padding, so the footer is the last 32 bytes
    // before that length. Its checksum covers the section header and the compressed body, that is,
    // everything in front of the footer.
    const auto footer = recordAt<dur::JSectFooter>(bytes, kPage + h.sectionLen() - sizeof(dur::JSectFooter));
    EXPECT_TRUE(footer.checkHash(section, h.sectionLen() - sizeof(dur::JSectFooter)));
    EXPECT_TRUE(allZero(section + h.sectionLen(), h.sectionLenWithPadding() - h.sectionLen()));

    // The journaled count includes framing and padding, while the uncompressed count is the bare
    // body of 20000 bytes.
    EXPECT_EQ(stats._journaledBytes - journaledBefore, h.sectionLenWithPadding());
    EXPECT_EQ(stats._uncompressedBytes - uncompressedBefore, body.size());
}

// An append overwrites space written ahead of it, so that its fdatasync
// has no new file length to make durable: the file grows in whole
// megabytes of zeros, well before the sections reach its end.
TEST_F(JournalWriterTest, AppendsGoIntoSpaceWrittenAheadOfThem) {
    const std::uint32_t n = theJournal().nextFileNumber();
    theJournal().open();
    // Opening writes the header page and nothing ahead of it; the space is added by the first
    // append.
    EXPECT_EQ(fs::file_size(journalFile(n)), kPage);

    appendSection("first");
    const std::uintmax_t grown = fs::file_size(journalFile(n));
    // Together with the next check this means at least 2 MB after the header: two pages and 1 MB
    // are 1064960 bytes, and the next whole multiple of 1048576 is 2097152.
    EXPECT_GE(grown, kPage + 2 * kPage + 1024 * 1024);
    EXPECT_EQ((grown - kPage) % (1024 * 1024), 0u);

    appendSection("second");
    EXPECT_EQ(fs::file_size(journalFile(n)), grown);
    const std::vector<char> bytes = readFile(journalFile(n));
    const std::uint64_t fileId = recordAt<dur::JHeader>(bytes, 0).fileId;
    const auto first = recordAt<dur::JSectHeader>(bytes, kPage);
    // The next section starts where the padding of the previous one ends, here at 8192 + 8192 =
    // 16384.
    const auto second = recordAt<dur::JSectHeader>(bytes, kPage + first.sectionLenWithPadding());
    EXPECT_EQ(std::uint64_t{first.fileId}, fileId);
    EXPECT_EQ(std::uint64_t{second.fileId}, fileId);
    const std::size_t end = kPage + first.sectionLenWithPadding() + second.sectionLenWithPadding();
    EXPECT_EQ(theJournal().written(), end - kPage);
    EXPECT_TRUE(allZero(bytes.data() + end, bytes.size() - end));
}

// A preallocated file is written through already: appends into it grow
// nothing.
TEST_F(JournalWriterTest, APreallocatedFileIsNotWrittenAhead) {
    dur::preallocateJournalFile(dur::preallocatedFilePath(0), 2 * 1024 * 1024);
    const std::uint32_t n = theJournal().nextFileNumber();
    theJournal().open();
    appendSection("into preallocated space");
    // Writing ahead as for a new file would have taken the length to at least 8192 + 2097152
    // bytes, so an unchanged 2097152 shows that it did not happen.
    EXPECT_EQ(fs::file_size(journalFile(n)), 2u * 1024 * 1024);
}

TEST_F(JournalWriterTest, RotatesAtTheLimitAndRemovesAFileOnlyAfterADataFlush) {
    dur::DataLimitPerJournalFile = 2 * kPage;
    const std::uint32_t n = theJournal().nextFileNumber();
    theJournal().open();
    appendSection("one");
    EXPECT_EQ(theJournal().nextFileNumber(), n + 1);
    appendSection("two");
    // Two one-page sections reach the limit: the file is closed, the next
    // one opened with a new id.
    EXPECT_EQ(theJournal().nextFileNumber(), n + 2);
    // The closed file ends with its second section at 24576 bytes; no zeros written ahead remain
    // in it.
    EXPECT_EQ(fs::file_size(journalFile(n)), kPage + 2 * kPage);
    EXPECT_EQ(fs::file_size(journalFile(n + 1)), kPage);
    EXPECT_EQ(theJournal().written(), 0u);
    const std::uint64_t newFileId = recordAt<dur::JHeader>(readFile(journalFile(n + 1)), 0).fileId;
    const std::uint64_t oldFileId = recordAt<dur::JHeader>(readFile(journalFile(n)), 0).fileId;
    EXPECT_NE(newFileId, oldFileId);

    // The lsn clock stands at 0, yet no flush has reached the data files
    // since file n was written: it stays.
    EXPECT_TRUE(fs::exists(journalFile(n)));

    // A flush that began before file n's last data-file writes were done
    // does not free it either.
    TelvoFile::notifyPreFlush();
    appendSection("three");
    TelvoFile::notifyPostFlush();
    // Old files are considered for removal when the writer rotates, so this section is needed to
    // fill file n + 1 before the check that file n survived means anything.
    appendSection("four");
    EXPECT_EQ(theJournal().nextFileNumber(), n + 3);
    EXPECT_TRUE(fs::exists(journalFile(n)));

    // A flush begun afterwards does.
    completeDataFlush();
    appendSection("five");
    // The section "five" only half fills file n + 2. The capture starts here to tie the removal to
    // the rotation that "six" causes.
    unittest::LogCapture logs;
    appendSection("six");
    EXPECT_EQ(logs.count("old journal file will be removed: " + journalFile(n).string()), 1);
    EXPECT_FALSE(fs::exists(journalFile(n)));
    // File n + 1 took its last section after that flush had begun.
    EXPECT_TRUE(fs::exists(journalFile(n + 1)));
    EXPECT_TRUE(fs::exists(journalFile(n + 2)));
    EXPECT_TRUE(fs::exists(journalFile(n + 3)));
}

TEST_F(JournalWriterTest, OldFilesAreRecycledIntoMissingPreallocatedNames) {
    dur::DataLimitPerJournalFile = 2 * kPage;
    // Makes removeOldJournalFile() recycle the file under a free preallocated name instead of
    // deleting it.
    dur::preallocationInUse = true;
    const fs::path old = dur::journalDirectoryPath() / "j._99";
    // Four pages, twice the limit, with a header page that can be told apart from the rest. The
    // recycled file must be cut to two pages.
    writeFile(old, std::string(kPage, 'h') + std::string(3 * kPage, 's'));
    // With prealloc.0 taken, prealloc.1 is the first missing name and receives the old file.
    writeFile(dur::preallocatedFilePath(0), "zero");

    removeOldJournalFile(old);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fs::file_size(dur::preallocatedFilePath(0)), 4u);
    const std::vector<char> recycled = readFile(dur::preallocatedFilePath(1));
    ASSERT_EQ(recycled.size(), 2 * kPage);
    // Only the header page is cleared, so the old header cannot pass for a valid one; the page
    // after it still holds the old bytes.
    EXPECT_TRUE(allZero(recycled.data(), kPage));
    EXPECT_EQ(recycled[kPage], 's');
    EXPECT_FALSE(fs::exists(dur::preallocatedFilePath(1).string() + ".temp"));

    // With every preallocated name taken the file is deleted.
    writeFile(dur::preallocatedFilePath(2), "two");
    writeFile(old, std::string(kPage, 'h'));
    removeOldJournalFile(old);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fs::file_size(dur::preallocatedFilePath(2)), 3u);
}

TEST_F(JournalWriterTest, TheLsnFileFollowsACompletedFlushAtTheNextAppend) {
    theJournal().open();
    // The writer outlives each test, so a flush completed earlier could still be waiting for an
    // append to record it.
    appendSection("clears any earlier flush");
    fs::remove(dur::lsnFilePath());

    completeDataFlush();
    // The flush hooks only note the flush; the file is written by the append that follows.
    EXPECT_FALSE(fs::exists(dur::lsnFilePath()));
    appendSection("writes the lsn");
    const std::vector<char> bytes = readFile(dur::lsnFilePath());
    ASSERT_EQ(bytes.size(), sizeof(dur::LSNFile));
    auto lsnFile = recordAt<dur::LSNFile>(bytes, 0);
    EXPECT_EQ(lsnFile.ver, 0u);
    EXPECT_EQ(lsnFile.lsn, theJournal().lastFlushTime());
    EXPECT_EQ(lsnFile.checkbytes, ~lsnFile.lsn);
    // The version and the reserved word take 4 bytes each, the lsn and its complement 8 each,
    // which puts the reserved area at offset 24 and the total at 88.
    EXPECT_TRUE(allZero(bytes.data() + 24, 64));
    EXPECT_EQ(lsnFile.get(), theJournal().lastFlushTime());

    // Written once per flush: a further append leaves it alone.
    fs::remove(dur::lsnFilePath());
    appendSection("no flush since");
    EXPECT_FALSE(fs::exists(dur::lsnFilePath()));

    lsnFile.set(12345);
    EXPECT_EQ(lsnFile.get(), 12345u);
    // One flipped bit breaks the complement, and get() then answers 0, not a wrong lsn.
    lsnFile.checkbytes ^= 1;
    EXPECT_EQ(lsnFile.get(), 0u);
}

TEST_F(JournalWriterTest, CleanupWaitsForRecoveryThenRemovesTheJournal) {
    theJournal().open();
    appendSection("a section");
    // The flush and the further append are both needed, in this order, for an lsn file to exist
    // for the cleanup to remove.
    completeDataFlush();
    appendSection("and the lsn");
    writeFile(dur::preallocatedFilePath(0), "kept");
    ASSERT_TRUE(fs::exists(dur::lsnFilePath()));

    // SetUp() disallowed cleanup, so this call must leave both the files and the open writer as
    // they are.
    journalCleanup(true);
    EXPECT_TRUE(haveJournalFiles());
    EXPECT_TRUE(theJournal().isOpen());

    dur::journalCleanupAllowed = true;
    unittest::LogCapture logs;
    journalCleanup(true);
    EXPECT_EQ(logs.count("journalCleanup..."), 1);
    EXPECT_FALSE(theJournal().isOpen());
    EXPECT_FALSE(haveJournalFiles());
    EXPECT_FALSE(fs::exists(dur::lsnFilePath()));
    EXPECT_TRUE(fs::exists(dur::preallocatedFilePath(0)));
    // Preallocated files survive the cleanup, and haveJournalFiles() reports them only when its
    // argument is true.
    EXPECT_TRUE(haveJournalFiles(true));
}

TEST_F(JournalWriterTest, PreallocateFilesUsesEarlierPreallocationAndOpensTheFirstFile) {
    // The limit is also the length given to files made in advance, which explains the 1 MB sizes
    // expected below.
    dur::DataLimitPerJournalFile = 1024 * 1024;
    // Stands for a file left by an earlier run. It is shorter than the limit and must keep its one
    // page.
    writeFile(dur::preallocatedFilePath(1), std::string(kPage, '\0'));
    const std::uint32_t n = theJournal().nextFileNumber();
    preallocateFiles();
    EXPECT_TRUE(dur::preallocationInUse);
    // prealloc.0 was made and then taken as the first journal file.
    EXPECT_FALSE(fs::exists(dur::preallocatedFilePath(0)));
    EXPECT_EQ(fs::file_size(journalFile(n)), 1024u * 1024);
    EXPECT_EQ(fs::file_size(dur::preallocatedFilePath(1)), kPage);
    EXPECT_EQ(fs::file_size(dur::preallocatedFilePath(2)), 1024u * 1024);
    EXPECT_TRUE(theJournal().isOpen());
}

TEST_F(JournalWriterTest, TooLittleSpaceIsRefused) {
    // 2^50 bytes per file asks for over three pebibytes, more than a test machine can be expected
    // to have free, yet the sum stays far below the 64-bit range.
    dur::DataLimitPerJournalFile = 1ull << 50;
    unittest::LogCapture logs;
    const auto thrown = unittest::thrownException([] { preallocateFiles(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 15926);
    EXPECT_EQ(thrown->message, "Insufficient free space for journals");
    EXPECT_EQ(logs.count("Insufficient free space for journal files"), 1);
    EXPECT_EQ(logs.count("Please make at least " + std::to_string(dur::journalSpaceNeeded() >> 20) +
                         "MB available in " + dur::journalDirectoryPath().string() + " or use --smallfiles"),
              1);
    // The refusal comes before any journal file is opened.
    EXPECT_FALSE(theJournal().isOpen());
}

TEST_F(JournalWriterTest, AJournalFileThatCannotBeOpenedIsReported) {
    // Removes the empty directory, so that the writer has nowhere to create its file.
    fs::remove(dur::journalDirectoryPath());
    const std::uint32_t n = theJournal().nextFileNumber();
    const auto thrown = unittest::thrownException([] { theJournal().open(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13518);
    EXPECT_NE(thrown->message.find("couldn't open file " + journalFile(n).string() + " for writing "),
              std::string::npos);
    EXPECT_FALSE(theJournal().isOpen());
    // A failed open does not use up the number, so a later attempt would try the same file name
    // again.
    EXPECT_EQ(theJournal().nextFileNumber(), n);
}

}  // namespace
}  // namespace telvo
