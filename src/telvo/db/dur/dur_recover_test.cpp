/*
 * Builds journal files byte by byte in a scratch data directory, runs recovery over them, and
 * checks what is left: the bytes of the data files, the journal directory, the log lines and the
 * assertion code. The fixture turns journaling on and supplies helpers that write data files,
 * journals and the lsn file, and that run recovery under the global write lock. Most tests are
 * tables of cases looped inside one test body, so state on disk and in globals carries from one
 * case to the next unless the loop resets it. The last test needs no fixture and checks only how a
 * data file's path is put together.
 */
#include "telvo/db/dur/dur_recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>

#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_recover_test_support.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/file.h"
#include "telvo/platform/file_io.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using unittest::JournalFileBytes;
using unittest::SectionBody;

// Or-ed into a file number, this bit sends one write to the "local" database and leaves the
// section's current context as it was.
constexpr std::uint32_t kLocal = dur::JEntry::kLocalDbBit;
constexpr std::uint32_t kNs = dur::NsFileNumber;

// Each test gets journaling switched on and an empty journal directory. Helpers that take a data
// file's name resolve it against the data directory, the same place recovery looks for it.
class RecoveryTest : public unittest::StorageTest {
public:
    void SetUp() override {
        StorageTest::SetUp();
        // recoverFromJournal verifies this flag before it does anything else.
        storageGlobalParams.dur = true;
        fs::create_directories(journalDir());
        // The flag is a process-wide global that a finished recovery sets to true, so it is
        // cleared here for a test to see whether its own recovery set it.
        dur::journalCleanupAllowed = false;
    }

    fs::path journalDir() const {
        return dir.path() / "journal";
    }
    fs::path journalFile(int n) const {
        return journalDir() / ("j._" + std::to_string(n));
    }
    JournalFileBytes newJournal(int n) const {
        return JournalFileBytes(journalFile(n).string());
    }

    // An existing file is truncated and filled afresh, which is how the loops below undo the
    // writes of the previous case. The parent directory is created too, for names such as
    // "test/test.0".
    void makeDataFile(const std::string& name, std::size_t size = 8192, char fill = 'a') {
        const fs::path p = dir.path() / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
    }
    std::string contents(const std::string& name) const {
        return unittest::fileBytes(dir.path() / name);
    }
    // The bytes of a data file of `size` fills with `data` at `ofs`.
    static std::string expected(std::size_t size, char fill, std::size_t ofs, const std::string& data) {
        // As many characters are replaced as are inserted, so the result keeps its size as long as
        // the data fits: size 8192, ofs 100 and "hello" change bytes 100 to 104 only.
        std::string s(size, fill);
        return s.replace(ofs, data.size(), data);
    }

    // With valid false the check field is zeroed after set() has run, and recovery then reads the
    // lsn as 0 and skips nothing. A version other than 0 makes the read itself fail with 13611.
    void writeLsn(std::uint64_t lsn, bool valid = true, std::uint32_t version = 0) {
        dur::LSNFile f;
        f.set(lsn);
        if (!valid)
            f.checkbytes = 0;
        f.ver = version;
        std::ofstream(journalDir() / "lsn", std::ios::binary)
            << std::string(reinterpret_cast<const char*>(&f), sizeof(f));
    }

    static void recover() {
        // RecoveryJob::run expects its caller to hold this lock; replayJournalAtStartup takes it
        // the same way.
        Lock::GlobalWrite lk;
        dur::recoverFromJournal();
    }
    // Empty when recovery completes, so a table that mixes recovered and refused journals can use
    // it for both.
    static std::optional<unittest::ThrownException> recoverFails() {
        return unittest::thrownException([] { recover(); });
    }
};

TEST_F(RecoveryTest, WritesLandAtTheirFileOffsetsAndTheJournalGoes) {
    makeDataFile("test.0");
    makeDataFile("test.ns");
    makeDataFile("local.0");
    makeDataFile("other.3");
    JournalFileBytes j = newJournal(0);
    // The "local" write does not disturb the context: "again" still lands in test.0. The "Z"
    // covers the last byte of its file, ending at 8191 + 1 = 8192, which equals the file length
    // and so is still in range.
    j.section(SectionBody()
                  .context("test")
                  .write(0, 100, "hello")
                  .write(kNs, 8, "ns!")
                  .write(kLocal | 0, 0, "LOC")
                  .write(0, 200, "again")
                  .context("other")
                  .write(3, 8191, "Z")
                  .bytes);
    // Overwrites part of what the first section wrote. "hello" becomes "HEllo" only if sections
    // are applied in journal order; the reverse order would leave "hello".
    j.section(SectionBody().context("test").write(0, 100, "HE").bytes);
    j.writeTo(journalFile(0));
    writeLsn(0);

    // Static so that the hook's lambda can use it without a capture. It is set to 0 separately
    // because a static initializer runs only once per process.
    static int syncFlushes;
    syncFlushes = 0;
    const TelvoFile::FlushHook savedHook = TelvoFile::notifyPreFlush;
    TelvoFile::notifyPreFlush = [] { ++syncFlushes; };
    unittest::LogCapture logs;
    recover();
    TelvoFile::notifyPreFlush = savedHook;

    EXPECT_GE(syncFlushes, 1) << "the data files are flushed before the journal goes";
    EXPECT_EQ(contents("test.0"), expected(8192, 'a', 100, "HEllo").replace(200, 5, "again"));
    EXPECT_EQ(contents("test.ns"), expected(8192, 'a', 8, "ns!"));
    EXPECT_EQ(contents("local.0"), expected(8192, 'a', 0, "LOC"));
    EXPECT_EQ(contents("other.3"), expected(8192, 'a', 8191, "Z"));
    EXPECT_FALSE(fs::exists(journalFile(0)));
    EXPECT_FALSE(fs::exists(journalDir() / "lsn"));
    EXPECT_TRUE(dur::journalCleanupAllowed);
    EXPECT_FALSE(dur::RecoveryJob::get().recovering());
    for (const char* line : {"recover begin", "recover lsn: 0", "recover cleaning up", "recover done"})
        EXPECT_EQ(logs.count(line), 1) << line;
    // Looking a file up by path reads the registry of mapped files, which fileFor also does under
    // the shared lock. The global lock is taken first, in the same order as recovery takes them.
    Lock::GlobalWrite lk;
    MappedFilesSharedLock mlk;
    EXPECT_EQ(TelvoFile::fileByPath(dir.file("test.0")), nullptr) << "recovery's files are closed";
}

// A process that took the lock file, recovered, and stopped before its
// orderly exit released the lock file (std::_Exit leaves the files as a
// kill does): the next process opens the directory and finds the writes.
TEST_F(RecoveryTest, AStopAfterRecoveryLeavesADirectoryThatOpens) {
    makeDataFile("test.0");
    makeDataFile("test.ns");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test").write(0, 100, "hello").bytes);
    j.writeTo(journalFile(0));
    // The "fast" style forks and goes straight on in the child, which therefore works on the
    // directory and journal prepared above. The "threadsafe" style would run the test again from
    // its start in a new process.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child exits with 3 only when the journal is gone and the lock file is empty, and with 1
    // otherwise. An ordinary exit with 0 or a crash cannot be taken for success either.
    EXPECT_EXIT(
        {
            lockDataDirectory(false);
            recover();
            std::_Exit(fs::exists(journalFile(0)) || fs::file_size(lockFilePath()) != 0 ? 1 : 3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(fs::exists(journalFile(0)));
    // The parent has not taken the lock before this, so the call meets the directory just as the
    // ended child left it.
    const auto refused = unittest::thrownException([] { lockDataDirectory(false); });
    // The streamed message is evaluated only when the expectation fails, so an empty optional is
    // not dereferenced here.
    EXPECT_FALSE(refused) << refused->code << " " << refused->message;
    if (dataDirLockDescriptor() >= 0)
        platform::closeFile(dataDirLockDescriptor());
    // The descriptor is a global; forgetting it keeps later code from using a number that has just
    // been closed.
    clearDataDirLockDescriptor();
    EXPECT_EQ(contents("test.0"), expected(8192, 'a', 100, "hello"));
}

TEST_F(RecoveryTest, PerDatabaseDirectoriesKeepTheirSeparator) {
    // A slash inside a context is accepted, since only a leading slash and ".." components are
    // refused. The context "test/test" with file number 0 becomes test/test.0 below the data
    // directory.
    makeDataFile("test/test.0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test/test").write(0, 1, "xy").bytes);
    j.writeTo(journalFile(0));
    recover();
    EXPECT_EQ(contents("test/test.0"), expected(8192, 'a', 1, "xy"));
}

// The last file may end inside a section: what came before is applied and
// recovery completes. The same in an earlier file is 13535.
TEST_F(RecoveryTest, ACutShortLastFileEndsRecoveryThere) {
    const std::string first = SectionBody().context("test").write(0, 0, "first").bytes;
    const std::string second = SectionBody().context("test").write(0, 10, "second").bytes;
    struct Case {
        const char* name;
        void (*addTail)(JournalFileBytes&, const std::string&);
        std::size_t cutFromEnd;
    };
    // The second section fills 8192 bytes. With 30 of them left its header can still be read, but
    // skipping the padded length runs off the end; with 10 left even the header cannot be read.
    // The zero block reads as a header with file id 0, which no accepted journal has. All of these
    // count as an abrupt end, which the last file may have.
    const Case cases[] = {
        {"section cut in its body", [](JournalFileBytes& j, const std::string& s) { j.section(s); }, 8192 - 30},
        {"section header cut", [](JournalFileBytes& j, const std::string& s) { j.section(s); }, 8192 - 10},
        {"section of another file id (preallocated zeros)",
         [](JournalFileBytes& j, const std::string&) { j.sections += std::string(8192, '\0'); }, 0},
        {"body whose entry runs past its end",
         [](JournalFileBytes& j, const std::string&) {
             // The entry announces 100 bytes of data for offset 0 of file 0, but only the 5 bytes
             // of "short" follow. The section matches its checksum, so the shortage shows up while
             // decoding. A section is decoded completely before its first write is applied, so
             // nothing of it reaches the data file.
             SectionBody b;
             b.context("test").put32(100).put32(0).put32(0);
             j.section(b.bytes + "short");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refills the file that the previous case's recovery wrote "first" into.
        makeDataFile("test.0");
        JournalFileBytes j = newJournal(0);
        j.section(first);
        c.addTail(j, second);
        // The second argument is the number of bytes to write, so a case with cutFromEnd 0 stores
        // the journal whole.
        j.writeTo(journalFile(0), j.bytes().size() - c.cutFromEnd);

        recover();
        EXPECT_EQ(contents("test.0"), expected(8192, 'a', 0, "first"));
        EXPECT_FALSE(fs::exists(journalFile(0)));
    }
}

TEST_F(RecoveryTest, AnAbruptEndBeforeTheLastFileIsRefused) {
    makeDataFile("test.0");
    JournalFileBytes j0 = newJournal(0);
    j0.section(SectionBody().context("test").write(0, 0, "first").bytes);
    j0.section(SectionBody().context("test").write(0, 10, "cut").bytes);
    // Of the 8192 bytes of the second section 192 remain: enough for its header, too few for its
    // padded length. The file therefore ends abruptly, and since j._1 follows it, recovery stops
    // with 13535 before reading j._1.
    j0.writeTo(journalFile(0), j0.bytes().size() - 8000);
    JournalFileBytes j1 = newJournal(1);
    j1.section(SectionBody().context("test").write(0, 20, "later").bytes);
    j1.writeTo(journalFile(1));

    unittest::LogCapture logs;
    const auto thrown = recoverFails();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13535);
    EXPECT_EQ(logs.count("recover error: abrupt end to file " + journalFile(0).string() +
                         ", yet it isn't the last journal file"),
              1);
    // A refused start keeps both files and leaves cleanup disallowed, so that the next attempt can
    // replay the journal from its beginning.
    EXPECT_TRUE(fs::exists(journalFile(0)));
    EXPECT_TRUE(fs::exists(journalFile(1)));
    EXPECT_FALSE(dur::journalCleanupAllowed);
    EXPECT_FALSE(dur::RecoveryJob::get().recovering());
}

TEST_F(RecoveryTest, AnEmptyLastFileIsAnAbruptEnd) {
    makeDataFile("test.0");
    JournalFileBytes j0 = newJournal(0);
    j0.section(SectionBody().context("test").write(0, 0, "first").bytes);
    j0.writeTo(journalFile(0));
    // A file of zero length is reported as an abrupt end before any attempt to map it. That is
    // accepted here only because it is the last file.
    std::ofstream(journalFile(1)).flush();
    unittest::LogCapture logs;
    recover();
    EXPECT_EQ(logs.count("recover info " + journalFile(1).string() + " has zero length"), 1);
    EXPECT_EQ(contents("test.0"), expected(8192, 'a', 0, "first"));
}

// Every one of these is refused, in the last file too, and leaves both the
// data file and the journal as they were. (A section that does not match its
// checksum is refused unless it is the torn end of the journal, below.)
TEST_F(RecoveryTest, BrokenJournalsAreRefusedWithTheirCodes) {
    const std::string good = SectionBody().context("test").write(0, 0, "first").bytes;
    struct Case {
        const char* name;
        void (*build)(JournalFileBytes&, const std::string& good);
        int code;
        const char* logLine;
    };
    // The codes follow the order of the checks. The journal header is checked first (13537,
    // 13536), then a section's length (13533), its checksum, its decompression (15874), its
    // records (13533), and finally the target file of each write (17520, 15923).
    const Case cases[] = {
        {"header magic", [](JournalFileBytes& j, const std::string& g) { j.header.magic[0] = 'k'; j.section(g); },
         13537, nullptr},
        {"header file id 0", [](JournalFileBytes& j, const std::string& g) { j.header.fileId = 0; j.section(g); },
         13537, nullptr},
        {"header version", [](JournalFileBytes& j, const std::string& g) { j.header.version = 0x4148; j.section(g); },
         13536, "journal file version number mismatch got:4148 expected:4149"},
        {"body that does not decompress, matching its checksum",
         [](JournalFileBytes& j, const std::string&) { j.framed(std::string("\xff\xff\xff\xff\x0f garbage", 13)); },
         15874, nullptr},
        {"data file missing",
         [](JournalFileBytes& j, const std::string&) {
             // There is no nosuch.0, and recovery opens existing files for writes but does not
             // create them. Only a file creation operation in the journal does that.
             j.section(SectionBody().context("nosuch").write(0, 0, "x").bytes);
         },
         15923, nullptr},
        {"context of 128 characters",
         [](JournalFileBytes& j, const std::string&) {
             // The terminating zero must lie within the first 128 bytes of the name. With 128
             // characters it would be byte 129, so the search does not find it.
             j.section(SectionBody().context(std::string(128, 't')).write(0, 0, "x").bytes);
         },
         13533, nullptr},
        {"body ending inside a context record",
         [](JournalFileBytes& j, const std::string&) {
             // Three characters follow the code with no terminating zero. The search is bounded by
             // what remains of the body, so this is 13533 and not a read past the end, which in
             // the last file would pass as an abrupt end.
             SectionBody b;
             j.section(b.put32(dur::JEntry::OpCode_DatabaseName).bytes + "tes");
         },
         13533, nullptr},
        {"context leading out of the data directory",
         [](JournalFileBytes& j, const std::string&) {
             // The name is checked before a path is built from it, so nothing outside the data
             // directory is looked up or opened.
             j.section(SectionBody().context("../outside").write(0, 0, "x").bytes);
         },
         17520, nullptr},
        {"absolute context",
         [](JournalFileBytes& j, const std::string&) {
             // Joining a directory with an absolute path yields the absolute path alone, so
             // without the check the data directory would drop out of the file name.
             j.section(SectionBody().context("/tmp/outside").write(0, 0, "x").bytes);
         },
         17520, nullptr},
        {"section length below its framing",
         [](JournalFileBytes& j, const std::string& g) {
             j.section(g);
             auto* h = reinterpret_cast<dur::JSectHeader*>(j.sections.data());
             // A length of 40 is less than header and footer take together. Subtracting the
             // framing from it to get the body length would wrap to a huge unsigned value, so the
             // length is checked before that.
             h->setSectionLen(40);
         },
         13533, nullptr},
        {"section length wrapping when padded",
         [](JournalFileBytes& j, const std::string& g) {
             j.section(g);
             auto* h = reinterpret_cast<dur::JSectHeader*>(j.sections.data());
             // Rounding 0xfffffff0 up to the section alignment passes 2^32 and wraps to 0. The
             // padded length is then smaller than the length itself, which is what the check looks
             // for.
             h->setSectionLen(0xfffffff0);
         },
         13533, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeDataFile("test.0");
        JournalFileBytes j = newJournal(0);
        c.build(j, good);
        j.writeTo(journalFile(0));

        unittest::LogCapture logs;
        const auto thrown = recoverFails();
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, c.code) << thrown->message;
        if (c.logLine) {
            EXPECT_EQ(logs.count(c.logLine), 1);
        }
        // Each fault is found before the section's first write is applied, so not one byte
        // differs.
        EXPECT_EQ(contents("test.0"), std::string(8192, 'a'));
        EXPECT_TRUE(fs::exists(journalFile(0)));
        EXPECT_FALSE(dur::RecoveryJob::get().recovering());
        // A refused recovery keeps its journal, so the loop has to clear it away before the next
        // case.
        fs::remove(journalFile(0));
    }
}

// The section in flight at a crash is the last of the last file, and the
// writer syncs each section before its commit is acknowledged and before it
// writes the next: when that section does not match its checksum, the
// journal ends before it. A bad section with a section of its file after
// it, or in an earlier file, is damage to acknowledged commits and refused;
// so is a last section that matches its checksum but cannot be read.
TEST_F(RecoveryTest, ATornLastSectionEndsTheJournal) {
    using Append = void (*)(JournalFileBytes&);
    // The three payloads go to offsets 0, 4 and 8 without overlapping, so the head of the data
    // file shows which sections were applied: "oneatwoa" for the first two, "oneaaaaa" for the
    // first alone. They are static because the capture-less lambdas below call them.
    static const auto one = [] { return SectionBody().context("test").write(0, 0, "one").bytes; };
    static const auto two = [] { return SectionBody().context("test").write(0, 4, "two").bytes; };
    static const auto three = [] { return SectionBody().context("test").write(0, 8, "three").bytes; };
    // Appends the section two as a crash may have torn it: some of its
    // stored bytes no longer match its checksum.
    static const auto appendTorn = [](JournalFileBytes& j, void (*tear)(char* section, unsigned sectionLen)) {
        // Kept as an offset and turned into a pointer only after the append, because growing the
        // string may move its bytes.
        const std::size_t start = j.sections.size();
        j.section(two());
        char* const section = j.sections.data() + start;
        tear(section, reinterpret_cast<const dur::JSectHeader*>(section)->sectionLen());
    };
    const Append good = [](JournalFileBytes& j) { j.section(two()); };
    const Append badChecksum = [](JournalFileBytes& j) {
        appendTorn(j, [](char* section, unsigned) { section[sizeof(dur::JSectHeader) + 1] ^= 1; });
    };
    const Append garbledBody = [](JournalFileBytes& j) {
        // Bytes of 0xff would not decompress either. The case expects a torn section and not
        // 15874, which holds only while the checksum is compared before the body is decompressed.
        appendTorn(j, [](char* section, unsigned len) {
            std::fill_n(section + sizeof(dur::JSectHeader), len - dur::kSectionFramingBytes, '\xff');
        });
    };
    const Append badNewlines = [](JournalFileBytes& j) {
        // The section length leaves out the padding, so len - 1 is the last byte of the footer,
        // one of its closing newlines. This fault is logged differently from a checksum mismatch
        // but has the same outcome.
        appendTorn(j, [](char* section, unsigned len) { section[len - 1] = 'x'; });
    };
    // The body is framed with a checksum that matches it, so this section was stored whole. Being
    // unreadable is then damage, refused with 15874 even at the very end of the journal.
    const Append wholeButUndecompressable = [](JournalFileBytes& j) {
        j.framed(std::string("\xff\xff\xff\xff\x0f garbage", 13));
    };
    using After = void (*)(RecoveryTest&, JournalFileBytes&);
    const After nothing = [](RecoveryTest&, JournalFileBytes&) {};
    // The search for a later section visits each aligned offset in the rest of the file. These
    // three blocks read as headers with file id 0 and do not count as sections of this file.
    const After zeros = [](RecoveryTest&, JournalFileBytes& j) { j.sections += std::string(3 * dur::Alignment, '\0'); };
    // The appended section carries the file id of another journal, although it is built for the
    // same path. It must not count as proof that the writer went on past the torn section.
    const After olderFilesSection = [](RecoveryTest& t, JournalFileBytes& j) {
        JournalFileBytes older = t.newJournal(0);
        older.section(three());
        j.sections += older.sections;
    };
    const After goodSection = [](RecoveryTest&, JournalFileBytes& j) { j.section(three()); };
    const After nextFile = [](RecoveryTest& t, JournalFileBytes&) {
        JournalFileBytes j1 = t.newJournal(1);
        j1.section(three());
        j1.writeTo(t.journalFile(1));
    };
    // Even an empty j._1 means that j._0 is no longer the last file. Its bad section is then
    // refused with 13594, before the end of the file is judged.
    const After emptyNextFile = [](RecoveryTest& t, JournalFileBytes&) { std::ofstream(t.journalFile(1)).flush(); };

    struct Case {
        const char* name;
        bool withOne;  // a good section "one" comes first
        Append second;
        After after;
        std::size_t cutFromEnd;
        int code;          // 0: recovered
        bool endsAtTorn;   // recovered, ending before the torn section
        const char* head;  // the first bytes of the data file afterwards
        const char* logLine;
    };
    // In the case with cutFromEnd 8000 the section after the bad one keeps only 192 bytes. Its
    // header is still there with this file's id, and that alone shows that the bad section was not
    // the last one written, so the journal is refused. The refused cases still show "one" in the
    // data file, because sections are applied one at a time as they are read.
    const Case cases[] = {
        {"good journal", true, good, nothing, 0, 0, false, "oneatwoa", nullptr},
        {"torn last section with a bad checksum", true, badChecksum, nothing, 0, 0, true, "oneaaaaa",
         "journal checkHash mismatch, got: "},
        {"torn last section with a garbled body", true, garbledBody, nothing, 0, 0, true, "oneaaaaa",
         "journal checkHash mismatch, got: "},
        {"torn last section with bad closing newlines", true, badNewlines, nothing, 0, 0, true, "oneaaaaa",
         "journal footer not valid"},
        {"torn only section", false, badChecksum, nothing, 0, 0, true, "aaaaaaaa", nullptr},
        {"torn last section before preallocated zeros", true, badChecksum, zeros, 0, 0, true, "oneaaaaa", nullptr},
        {"torn last section before an older file's section", true, garbledBody, olderFilesSection, 0, 0, true,
         "oneaaaaa", nullptr},
        {"bad section in the middle", true, badChecksum, goodSection, 0, 13594, false, "oneaaaaa", nullptr},
        {"bad section before a cut-short section", true, garbledBody, goodSection, 8000, 13594, false, "oneaaaaa",
         nullptr},
        {"bad last section of a file that is not the last", true, badChecksum, nextFile, 0, 13594, false,
         "oneaaaaa", nullptr},
        {"bad last section of a file before an empty one", true, badChecksum, emptyNextFile, 0, 13594, false,
         "oneaaaaa", nullptr},
        {"whole last section that does not decompress", true, wholeButUndecompressable, nothing, 0, 15874, false,
         "oneaaaaa", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeDataFile("test.0");
        // Refused cases leave their journals behind, and a leftover j._1 would make j._0 an
        // earlier file in the next case and change its outcome.
        fs::remove_all(journalDir());
        fs::create_directories(journalDir());
        JournalFileBytes j = newJournal(0);
        if (c.withOne)
            j.section(one());
        c.second(j);
        c.after(*this, j);
        j.writeTo(journalFile(0), j.bytes().size() - c.cutFromEnd);

        unittest::LogCapture logs;
        const auto thrown = recoverFails();
        EXPECT_EQ(contents("test.0").substr(0, std::strlen(c.head)), c.head);
        if (c.code == 0) {
            EXPECT_FALSE(thrown) << thrown->message;
            EXPECT_FALSE(fs::exists(journalFile(0)));
        } else {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(thrown->code, c.code) << thrown->message;
            EXPECT_TRUE(fs::exists(journalFile(0)));
        }
        EXPECT_EQ(logs.count("recover: the last section of " + journalFile(0).string() + " (at offset "),
                  c.endsAtTorn ? 1 : 0);
        if (c.logLine) {
            EXPECT_EQ(logs.count(c.logLine), 1);
        }
        EXPECT_FALSE(dur::RecoveryJob::get().recovering());
    }
}

TEST_F(RecoveryTest, RecordStructureFaultsFailAssertions) {
    struct Case {
        const char* name;
        std::string body;
        const char* expression;
    };
    // Codes from OpCode_Min upwards are not lengths, so one that is neither a known operation nor
    // a context fails where a write's length is expected. A write without a context decodes well,
    // since the context starts as null in every section, and fails only when it is applied. No
    // data file is needed: each case fails before a file is looked up.
    const Case cases[] = {
        {"section end inside a body", SectionBody().put32(dur::JEntry::OpCode_SectionEnd).bytes, "false"},
        {"context followed by an operation code",
         SectionBody().context("test").put32(dur::JEntry::OpCode_DropDatabase).bytes,
         "lenOrOpCode && lenOrOpCode < JEntry::OpCode_Min"},
        {"an invalid operation code", SectionBody().put32(0xfffff000).bytes,
         "lenOrOpCode && lenOrOpCode < JEntry::OpCode_Min"},
        {"write without a context", SectionBody().write(0, 0, "x").bytes, "entry.dbName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalFileBytes j = newJournal(0);
        j.section(c.body);
        j.writeTo(journalFile(0));
        EXPECT_TRUE(unittest::failsVerify([] { recover(); }, c.expression));
        EXPECT_TRUE(fs::exists(journalFile(0)));
    }
}

TEST_F(RecoveryTest, AContextOf127CharactersIsAccepted) {
    // The longest name that fits: 127 characters and the terminating zero make exactly 128 bytes.
    const std::string db(127, 'd');
    makeDataFile(db + ".0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context(db).write(0, 0, "ok").bytes);
    j.writeTo(journalFile(0));
    recover();
    EXPECT_EQ(contents(db + ".0"), expected(8192, 'a', 0, "ok"));
}

TEST_F(RecoveryTest, WritesPastTheEndOfAFileAreNeverApplied) {
    makeDataFile("test.0");
    JournalFileBytes j = newJournal(0);
    // The first write ends at 0xfffffff0 + 0x20 = 0x100000010. In 32 bits that would wrap to 0x10
    // and seem to fit, so the end has to be computed in 64 bits. The second ends at 8190 + 3 =
    // 8193, one byte too far, and is dropped whole: bytes 8190 and 8191 stay 'a'. The third shows
    // that skipping a write does not end the section.
    j.section(SectionBody()
                  .context("test")
                  .write(0, 0xfffffff0, std::string(0x20, 'w'))
                  .write(0, 8190, "wxy")
                  .write(0, 0, "in")
                  .bytes);
    j.writeTo(journalFile(0));
    unittest::LogCapture logs;
    recover();
    EXPECT_EQ(contents("test.0"), expected(8192, 'a', 0, "in"));
    EXPECT_EQ(logs.count("recover skipping write past end of file "), 2);
    EXPECT_FALSE(fs::exists(journalFile(0)));
}

TEST_F(RecoveryTest, OperationsAreReplayedInTheirPlace) {
    makeDataFile("test.0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test").write(0, 0, "before").bytes);
    // The file exists and is open in recovery: it is flushed and closed,
    // then re-created empty, and the write after it lands in the new file.
    dur::FileCreatedOp recreate(dir.file("test.0"), 4096);
    dur::FileCreatedOp create(dir.file("test.1"), 70000);
    // The operations come first, so both writes must find the newly created files. The file looked
    // up last has to be forgotten when recovery closes its files, or a write could go to one that
    // is gone. The "!" fills the last byte of the 70000 in test.1.
    j.section(SectionBody().op(recreate).op(create).context("test").write(0, 5, "after").write(1, 69999, "!").bytes);
    j.writeTo(journalFile(0));

    unittest::LogCapture logs;
    recover();
    // Nothing of "before" survives, since the file was created again after that write and has 4096
    // zero bytes apart from "after".
    EXPECT_EQ(contents("test.0"), expected(4096, '\0', 5, "after"));
    EXPECT_EQ(contents("test.1"), expected(70000, '\0', 69999, "!"));
    EXPECT_EQ(logs.count("recover create file " + dir.file("test.1")), 1);
}

// A commit holds the flush lock while it waits for the job's mutex, and a
// flush takes the flush lock: recovery flushes, before an operation that
// needs its files closed and at its end, with the job's mutex free.
TEST_F(RecoveryTest, FlushesRunWithoutTheJobsMutex) {
    makeDataFile("test.0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test").write(0, 0, "before").bytes);
    dur::FileCreatedOp recreate(dir.file("test.0"), 4096);
    j.section(SectionBody().op(recreate).context("test").write(0, 5, "after").bytes);
    j.writeTo(journalFile(0));

    // These are static because the flush hook below is a lambda without captures.
    static int flushes;
    static int flushesHoldingTheMutex;
    // Each waits for the job's mutex; all of them get it once recovery ends.
    static std::list<unittest::ClientThread> commits;
    flushes = 0;
    flushesHoldingTheMutex = 0;
    const TelvoFile::FlushHook savedHook = TelvoFile::notifyPreFlush;
    TelvoFile::notifyPreFlush = [] {
        ++flushes;
        // Runs on a thread of its own, as a real commit would. Taking the mutex directly in the
        // hook would block recovery's own thread if it still held it.
        unittest::ClientThread& commit =
            commits.emplace_back([] { mutex::Guard lk(dur::RecoveryJob::get().mutexForTest()); }, "commit");
        // A thread that does not finish here is waiting for a mutex that recovery holds during the
        // flush. It stays in the list, so that the hook can return and recovery can go on to
        // release the mutex.
        if (!commit.finishes())
            ++flushesHoldingTheMutex;
    };
    recover();
    TelvoFile::notifyPreFlush = savedHook;
    // Done only after recovery has returned and released the mutex, so no thread in the list can
    // still be blocked on it.
    commits.clear();

    EXPECT_EQ(flushes, 2) << "one flush before the operation, one at the end";
    EXPECT_EQ(flushesHoldingTheMutex, 0);
    EXPECT_EQ(contents("test.0"), expected(4096, '\0', 5, "after"));
}

TEST_F(RecoveryTest, SectionsOlderThanTheLsnAreSkipped) {
    struct Case {
        const char* name;
        void (*lsn)(RecoveryTest&);
        const char* expectedHead;
    };
    // A section is skipped when its sequence number plus a slack of 10000 is below the lsn. For
    // lsn 50000, 39999 gives 49999 and is skipped, while 40000 gives exactly 50000 and is applied.
    // In the other three cases the lsn counts as 0, so nothing is skipped.
    const Case cases[] = {
        {"lsn 50000", [](RecoveryTest& t) { t.writeLsn(50000); }, "aaaaBB"},
        {"lsn with a wrong complement", [](RecoveryTest& t) { t.writeLsn(50000, false); }, "AAAABB"},
        {"no lsn file", [](RecoveryTest&) {}, "AAAABB"},
        {"empty lsn file", [](RecoveryTest& t) { std::ofstream(t.journalDir() / "lsn").flush(); }, "AAAABB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeDataFile("test.0");
        // Recovery may have removed the file already; removing a missing file is not an error
        // here.
        fs::remove(journalDir() / "lsn");
        c.lsn(*this);
        JournalFileBytes j = newJournal(0);
        j.section(SectionBody().context("test").write(0, 0, "AAAA").bytes, 39999);
        j.section(SectionBody().context("test").write(0, 4, "BB").bytes, 40000);
        j.writeTo(journalFile(0));
        recover();
        EXPECT_EQ(contents("test.0").substr(0, 6), c.expectedHead);
    }
}

TEST_F(RecoveryTest, AnUnreadableLsnFileIsRefused) {
    makeDataFile("test.0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test").write(0, 0, "x").bytes);
    j.writeTo(journalFile(0));
    // The first pass stores a whole file with version 1, which is refused when the lsn is taken
    // from it. The second stores a valid one cut to 40 bytes, so the read comes up short. Unlike
    // an empty file, which counts as lsn 0, both stop the start, and the journal is kept.
    for (const bool shortFile : {false, true}) {
        SCOPED_TRACE(shortFile);
        writeLsn(1, true, shortFile ? 0 : 1);
        if (shortFile)
            fs::resize_file(journalDir() / "lsn", 40);
        const auto thrown = recoverFails();
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 13611);
        EXPECT_NE(thrown->message.find("can't read lsn file in journal directory : "), std::string::npos);
        if (!shortFile) {
            EXPECT_NE(thrown->message.find("unexpected version number of lsn file"), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(journalFile(0)));
    }
}

TEST_F(RecoveryTest, VerifyOnlyReadsEverythingAndWritesNothing) {
    makeDataFile("test.0");
    JournalFileBytes j = newJournal(0);
    j.section(SectionBody().context("test").write(0, 0, "x").bytes);
    j.writeTo(journalFile(0));
    // Dumping is switched on as well, because its log lines are the evidence that the section was
    // decoded although nothing was written.
    storageGlobalParams.durOptions = StorageGlobalParams::DurVerifyOnly | StorageGlobalParams::DurDumpRecovery;
    unittest::LogCapture logs;
    const auto thrown = recoverFails();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13545);
    EXPECT_NE(thrown->message.find("--durOptions 2 (scan only) specified"), std::string::npos);
    EXPECT_EQ(logs.count("BEGIN section"), 1);
    // The database name is right-aligned in 20 columns, so "test" has 16 spaces before it. The
    // file number takes 2 columns and the length 6, and 78 is the hexadecimal value of the "x"
    // written.
    EXPECT_EQ(logs.count("  BASICWRITE " + std::string(16, ' ') + "test. 0      1   78 "), 1);
    EXPECT_EQ(contents("test.0"), std::string(8192, 'a'));
    EXPECT_TRUE(fs::exists(journalFile(0)));
}

TEST_F(RecoveryTest, NothingToRecover) {
    struct Case {
        const char* name;
        bool withDirectory;
        const char* line;
    };
    const Case cases[] = {
        {"no journal directory", false, "does not exist, there will be no recovery startup step"},
        {"no journal files", true, "recover : no journal files present, no recovery needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(journalDir());
        if (c.withDirectory) {
            fs::create_directories(journalDir());
            // The name lacks the journal prefix, so the listing passes over it and the directory
            // counts as having no journal.
            std::ofstream(journalDir() / "prealloc.0").flush();
        }
        // SetUp clears this only once per test, and the first case leaves it true.
        dur::journalCleanupAllowed = false;
        unittest::LogCapture logs;
        recover();
        EXPECT_EQ(logs.count(c.line), 1);
        EXPECT_TRUE(dur::journalCleanupAllowed);
    }
}

TEST_F(RecoveryTest, JournalFilesAreListedInNumberOrderWithoutGaps) {
    struct Case {
        std::vector<const char*> names;
        std::vector<const char*> listed;
        int code;
    };
    // The numbers may start anywhere, here at 3, but each later one needs its predecessor: j._2
    // without j._1 is 13532. "j._1" and "j._01" both parse to 1, which is 13531. "j._x" has no
    // digits after the underscore, so it counts as number 0 and is listed.
    const Case cases[] = {
        {{"j._5", "j._3", "j._4", "prealloc.0", "lsn"}, {"j._3", "j._4", "j._5"}, 0},
        {{"j._0", "j._2"}, {}, 13532},
        {{"j._1", "j._01"}, {}, 13531},
        {{"j._x"}, {"j._x"}, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(journalDir());
        fs::create_directories(journalDir());
        for (const char* name : c.names)
            std::ofstream(journalDir() / name).flush();
        std::vector<fs::path> listed;
        const auto thrown = unittest::thrownException([&] { listed = dur::listJournalFiles(journalDir()); });
        if (c.code != 0) {
            ASSERT_TRUE(thrown) << c.names[0];
            EXPECT_EQ(thrown->code, c.code);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown->message;
        ASSERT_EQ(listed.size(), c.listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i].filename().string(), c.listed[i]);
    }
}

TEST(DataFileNameTest, JoinsTheDataDirectoryWithTheSuffix) {
    // The data directory is a global, and this test has no fixture around it, so it saves the
    // value and puts it back at the end.
    const std::string saved = storageGlobalParams.dbpath;
    storageGlobalParams.dbpath = "/data/db";
    EXPECT_EQ(dur::dataFileName("test", 3), "/data/db/test.3");
    EXPECT_EQ(dur::dataFileName("test/test", dur::NsFileNumber), "/data/db/test/test.ns");
    // A negative number is rejected before any name is built.
    EXPECT_TRUE(unittest::failsVerify([] { dur::dataFileName("test", -1); }, "fileNo >= 0"));
    storageGlobalParams.dbpath = saved;
}

}  // namespace
}  // namespace telvo
