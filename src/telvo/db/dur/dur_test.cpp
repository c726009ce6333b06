#include "telvo/db/dur/dur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/dur/dur_recover_test_support.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/process_exit.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/process_id.h"
#include "telvo/platform/file_io.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/fail_point.h"

namespace telvo {
namespace {

class NonDurableTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client::initThread("durtest");
    }
    void TearDown() override {
        Client::detachThread(std::string());
    }
};

TEST_F(NonDurableTest, DeclarationsPassThroughAndMarkTheClient) {
    dur::DurableInterface& d = dur::instance();
    EXPECT_FALSE(d.isDurable());
    char bytes[64];
    EXPECT_FALSE(cc().writtenThisPass());
    EXPECT_EQ(d.writingAtOffset(bytes, 8, 4), bytes);
    EXPECT_EQ(d.writingRangesAtOffsets(bytes, {{0, 8}, {16, 4}}), bytes);
    EXPECT_EQ(d.writingRangesAtOffsets(bytes, {}), bytes);
    EXPECT_FALSE(cc().writtenThisPass());
    for (unsigned length : {0u, 1u, 64u}) {
        cc().clearWrittenThisPass();
        EXPECT_EQ(d.writingPtr(bytes, length), bytes);
        EXPECT_TRUE(cc().writtenThisPass());
    }
    cc().clearWrittenThisPass();
    d.declareWriteIntent(bytes, 4);
    EXPECT_TRUE(cc().writtenThisPass());
    int* typed = d.writing(reinterpret_cast<int*>(bytes));
    EXPECT_EQ(static_cast<void*>(typed), static_cast<void*>(bytes));
}

TEST_F(NonDurableTest, NothingIsEverCommitted) {
    dur::DurableInterface& d = dur::instance();
    EXPECT_FALSE(d.awaitCommit());
    EXPECT_FALSE(d.commitNow());
    EXPECT_FALSE(d.commitIfNeeded());
    EXPECT_FALSE(d.commitIfNeeded(true));
    EXPECT_FALSE(d.aCommitIsNeeded());
    d.createdFile("x.0", 1 << 20);
    d.syncDataAndTruncateJournal();
    EXPECT_EQ(&getDur(), &d);
}

TEST(NonDurable, DeclaringNeedsAClientRecord) {
    std::thread([] {
        char byte;
        EXPECT_THROW(dur::instance().writingPtr(&byte, 1), AssertionException);
    }).join();
}

TEST(JournalThreadTiming, SleepsAThirdOfTheInterval) {
    struct Case {
        unsigned intervalMillis;
        bool sameVolume;
        unsigned thirdMillis;
    };
    const Case cases[] = {{0, true, 34}, {0, false, 11}, {50, true, 17}, {50, false, 17}, {1, true, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.thirdMillis, dur::journalSleepThirdMillis(c.intervalMillis, c.sameVolume))
            << c.intervalMillis << " " << c.sameVolume;
}

TEST(JournalThreadTiming, EveryTenthCycleRemaps) {
    for (int cycle = 1; cycle <= 30; ++cycle) {
        EXPECT_EQ(cycle % 10 == 0, dur::isFullCommitCycle(cycle, false)) << cycle;
        EXPECT_TRUE(dur::isFullCommitCycle(cycle, true)) << cycle;
    }
}

// Journaling switches the process for good, so each test runs in a child
// that ends with the number of the first failed check (0: all held).
void check(bool held, int number) {
    if (!held)
        platform::quickExit(number);
}

// In the child: journaling on over a fresh data directory, without the
// journal thread, so that the commits are the test's own.
void enableJournalingIn(const unittest::TempDir& dir) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    Client::initThread("durtest");
    dur::enableDurability();
    dur::createJournalDirectory();
}

// A data file of the given length, mapped with its private view.
std::unique_ptr<DurableMappedFile> mapDataFile(const unittest::TempDir& dir, unsigned long long len) {
    const std::string path = dir.file("test.1");
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, len);
    auto file = std::make_unique<DurableMappedFile>();
    check(file->open(path, false), 90);
    return file;
}

void switchAndSwitchBack(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    check(dur::instance().isDurable(), 1);
    try {
        dur::enableDurability();
        check(false, 2);
    } catch (const AssertionException&) {
    }
    check(dur::instance().isDurable(), 3);

    auto file = mapDataFile(dir, 1 << 20);
    {
        Lock::GlobalWrite writeLock;
        char* p = static_cast<char*>(dur::instance().writingPtr(file->privateView(), 8));
        p[0] = 'x';
    }
    try {
        dur::disableDurability();
        check(false, 4);
    } catch (const MsgAssertionException& e) {
        check(e.getCode() == 13616, 5);
    }
    {
        Lock::GlobalRead readLock;
        check(dur::instance().commitNow(), 6);
    }
    dur::disableDurability();
    check(!dur::instance().isDurable(), 7);
    try {
        dur::disableDurability();
        check(false, 8);
    } catch (const AssertionException&) {
    }
    platform::quickExit(0);
}

TEST(DurableTest, SwitchingOnceEachWay) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(switchAndSwitchBack(dir), ::testing::ExitedWithCode(0), "");
}

void commitNowCountsAndWakesWaiters(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    dur::JournalStats::Interval& stats = dur::journalStats.current();
    {
        Lock::GlobalWrite writeLock;
        check(dur::instance().commitNow(), 1);
    }
    check(stats._earlyCommits == 1 && stats._commitsInWriteLock == 1, 2);
    {
        Lock::GlobalRead readLock;
        check(dur::instance().commitNow(), 3);
    }
    // Under the read lock there is no remap, so no commit in the write lock.
    check(stats._earlyCommits == 2 && stats._commitsInWriteLock == 1, 4);

    // A commit with nothing declared still wakes a waiter.
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        dur::instance().awaitCommit();
        woken = true;
    });
    while (!woken) {
        Lock::GlobalRead readLock;
        dur::instance().commitNow();
    }
    waiter.join();
    check(!dur::commitJob.hasWritten(), 5);
    platform::quickExit(0);
}

TEST(DurableTest, CommitNowCountsAndWakesWaiters) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(commitNowCountsAndWakesWaiters(dir), ::testing::ExitedWithCode(0), "");
}

// Recovery holds the mapped files' lock while it closes the files it
// opened, and a commit takes its own lock before that one: closing them
// commits nothing (they were written through their write views, with
// nothing declared).
void recoveryClosesItsFilesWithoutACommit(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    std::ofstream(dir.file("test.0"), std::ios::binary) << std::string(8192, 'a');
    unittest::JournalFileBytes journal(dir.file("journal/j._0"));
    journal.section(unittest::SectionBody().context("test").write(0, 16, "replayed").bytes);
    journal.writeTo(dir.file("journal/j._0"));
    dur::JournalStats::Interval& stats = dur::journalStats.current();
    {
        Lock::GlobalWrite writeLock;
        dur::recoverFromJournal();
    }
    check(unittest::fileBytes(dir.file("test.0")).substr(16, 8) == "replayed", 1);
    check(stats._earlyCommits == 0, 2);
    platform::quickExit(0);
}

TEST(DurableTest, RecoveryClosesItsFilesWithoutACommit) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(recoveryClosesItsFilesWithoutACommit(dir), ::testing::ExitedWithCode(0), "");
}

// Declares len bytes at p as pending, the way a drained thread buffer does.
void notePending(void* p, unsigned len) {
    dur::commitJob.setHasWritten();
    mutex::Guard lk(dur::commitJob.groupCommitMutex);
    dur::commitJob.noteWrite(p, static_cast<int>(len));
}

void commitIfNeededAtTheCap(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    constexpr unsigned kPage = 4096;
    const unsigned long long cap = dur::UncommittedBytesCap;
    auto file = mapDataFile(dir, cap + 2 * kPage);
    char* const view = static_cast<char*>(file->privateView());
    dur::DurableInterface& d = dur::instance();

    notePending(view, static_cast<unsigned>(cap - kPage));
    check(dur::commitJob.bytes() == cap - kPage, 1);
    {
        // One page short: no commit, whatever the lock.
        Lock::GlobalWrite writeLock;
        check(!d.commitIfNeeded(), 2);
    }
    check(dur::commitJob.bytes() == cap - kPage && dur::commitJob.hasWritten(), 3);

    notePending(view + cap, kPage);
    check(dur::commitJob.bytes() == cap, 4);
    check(!d.aCommitIsNeeded(), 5);
    {
        // A database read lock cannot commit, even when forced.
        Lock::DBRead readLock("test");
        check(!d.commitIfNeeded(), 6);
        check(!d.commitIfNeeded(true), 7);
    }
    check(dur::commitJob.bytes() == cap, 8);

    notePending(view + cap + kPage, 1);
    check(d.aCommitIsNeeded(), 9);
    // Without a lock it takes the read lock itself.
    check(d.commitIfNeeded(), 10);
    check(dur::commitJob.bytes() == 0 && !dur::commitJob.hasWritten(), 11);
    check(!d.aCommitIsNeeded(), 12);
    platform::quickExit(0);
}

TEST(DurableTest, CommitIfNeededCommitsFromTheCap) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(commitIfNeededAtTheCap(dir), ::testing::ExitedWithCode(0), "");
}

void forcedCommitUnderADatabaseWriteLock(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    auto file = mapDataFile(dir, 1 << 20);
    dur::DurableInterface& d = dur::instance();
    {
        Lock::DBWrite writeLock("test");
        d.writingPtr(file->privateView(), 8);
        // The nested lock of "local" cannot become exclusive: no commit.
        {
            Lock::DBWrite local("local");
            check(!d.commitIfNeeded(true), 1);
        }
        check(dur::commitJob.hasWritten(), 2);
        // Any other database: upgraded to exclusive for the commit.
        check(d.commitIfNeeded(true), 3);
        check(!dur::commitJob.hasWritten() && dur::commitJob.bytes() == 0, 4);
        check(Lock::isWriteLocked("test") && !Lock::isW(), 5);
    }
    platform::quickExit(0);
}

TEST(DurableTest, ForcedCommitUnderADatabaseWriteLock) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(forcedCommitUnderADatabaseWriteLock(dir), ::testing::ExitedWithCode(0), "");
}

// Two writers of different databases force a commit at once: one upgrade
// wins and commits, and its commit takes the other's declarations too. Both
// learn that a commit ran, so both take their writable pointers again.
void forcedCommitsOfTwoDatabaseWriters(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    auto file = mapDataFile(dir, 1 << 20);
    char* const view = static_cast<char*>(file->privateView());
    const dur::JournalStats::Interval& stats = dur::journalStats.current();
    unittest::Gate bothDeclared;
    std::atomic<int> declared{0};
    std::atomic<bool> committed[2] = {false, false};
    auto writer = [&](int i, const char* db) {
        return [&, i, db] {
            Lock::DBWrite writeLock(db);
            dur::instance().writingPtr(view + 4096 * i, 8);
            if (++declared == 2)
                bothDeclared.open();
            check(bothDeclared.wait(), 1);
            committed[i] = dur::instance().commitIfNeeded(true);
        };
    };
    {
        unittest::ClientThread a(writer(0, "a"));
        unittest::ClientThread b(writer(1, "b"));
        check(a.finishes() && b.finishes(), 2);
    }
    check(stats._earlyCommits == 1, 3);  // one upgrade won, one lost
    check(committed[0] && committed[1], 4);
    check(!dur::commitJob.hasWritten() && dur::commitJob.bytes() == 0, 5);
    platform::quickExit(0);
}

TEST(DurableTest, ForcedCommitsOfTwoDatabaseWriters) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(forcedCommitsOfTwoDatabaseWriters(dir), ::testing::ExitedWithCode(0), "");
}

std::string lockFileText() {
    return unittest::fileBytes(lockFilePath());
}

// With the journal thread running: a full data sync leaves the write in the
// data file itself and no journal file behind. The lock file names the
// process while the journal exists and says "clean" once it is gone.
void syncDataAndTruncate(const unittest::TempDir& dir) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    storageGlobalParams.preallocJournal = false;
    lockDataDirectory(false);
    Client::initThread("durtest");
    dur::startup();
    check(haveJournalFiles(), 1);
    check(lockFileText() == ProcessId::getCurrent().toString() + "\n", 4);
    auto file = mapDataFile(dir, 1 << 20);
    {
        Lock::GlobalWrite writeLock;
        char* p = static_cast<char*>(dur::instance().writingPtr(file->privateView(), 5));
        std::memcpy(p, "synced", 5);
        dur::instance().syncDataAndTruncateJournal();
    }
    check(!haveJournalFiles(), 2);
    check(lockFileText().empty(), 5);
    std::ifstream in(dir.file("test.1"), std::ios::binary);
    char head[5] = {};
    in.read(head, sizeof(head));
    check(std::string(head, sizeof(head)) == "synce", 3);
    platform::quickExit(0);
}

// The child stops without its orderly exit, as a kill would stop it: the
// directory it leaves opens.
TEST(DurableTest, SyncDataAndTruncateJournal) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(syncDataAndTruncate(dir), ::testing::ExitedWithCode(0), "");
    const std::string savedDbpath = storageGlobalParams.dbpath;
    const bool savedDur = storageGlobalParams.dur;
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    const auto refused = unittest::thrownException([] { lockDataDirectory(false); });
    EXPECT_FALSE(refused) << refused->code << " " << refused->message;
    if (dataDirLockDescriptor() >= 0)
        platform::closeFile(dataDirLockDescriptor());
    clearDataDirLockDescriptor();
    storageGlobalParams.dbpath = savedDbpath;
    storageGlobalParams.dur = savedDur;
}

// With the journal thread committing at an interval far longer than the
// test may take: each writer's awaitCommit starts the commit that releases
// it at once.
void awaitCommitStartsTheCommit(const unittest::TempDir& dir) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    storageGlobalParams.preallocJournal = false;
    setJournalCommitInterval(10 * 60 * 1000);
    lockDataDirectory(false);
    Client::initThread("durtest");
    dur::startup();
    auto file = mapDataFile(dir, 1 << 20);
    const unittest::EndsWithin watch("the awaited commits", std::chrono::seconds(60));
    for (const char written : {'a', 'b'}) {
        {
            Lock::GlobalWrite writeLock;
            *static_cast<char*>(dur::instance().writingPtr(file->privateView(), 1)) = written;
        }
        const std::uint64_t commitsBefore = dur::commitJob.commitCount();
        check(dur::instance().awaitCommit(), 1);
        check(dur::commitJob.commitCount() > commitsBefore, 2);
        check(!dur::commitJob.hasWritten(), 3);
    }
    platform::quickExit(0);
}

TEST(DurableTest, AnAwaitedCommitBeginsAtOnce) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(awaitCommitStartsTheCommit(dir), ::testing::ExitedWithCode(0), "");
}

// In a child, as a start whose journal volume has no room: the lock file is
// taken and journaling starts, which replays any journal and then fails the
// space check (15926) before a new journal file exists.
void startOnAFullJournalVolume(const unittest::TempDir& dir) {
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    Client::initThread("durtest");
    lockDataDirectory(false);
    journalVolumeIsFull.setMode(FailPoint::alwaysOn);
    try {
        dur::startup();
    } catch (const UserException& e) {
        platform::quickExit(e.getCode() == 15926 ? 0 : 1);
    }
    platform::quickExit(2);
}

// A start that replays the journal and stops before the new one exists, and
// the starts after it on the same full volume, each leave a lock file that
// the next start accepts; the replayed write stays.
TEST(DurableTest, StartsThatStopBeforeTheNewJournalLeaveTheDirectoryClean) {
    unittest::TempDir dir("dbpath");
    const std::string savedDbpath = storageGlobalParams.dbpath;
    const bool savedDur = storageGlobalParams.dur;
    storageGlobalParams.dbpath = dir.path().string();
    storageGlobalParams.dur = true;
    for (const char* name : {"test.ns", "test.0"})
        std::ofstream(dir.file(name), std::ios::binary) << std::string(8192, 'a');
    std::filesystem::create_directories(dir.path() / "journal");
    const std::string journalFile = (dir.path() / "journal" / "j._0").string();
    unittest::JournalFileBytes journal(journalFile);
    journal.section(unittest::SectionBody().context("test").write(0, 100, "hello").bytes);
    journal.writeTo(journalFile);
    { std::ofstream(lockFilePath()) << "12345\n"; }

    GTEST_FLAG_SET(death_test_style, "fast");
    for (int start = 1; start <= 2; ++start) {
        EXPECT_EXIT(startOnAFullJournalVolume(dir), ::testing::ExitedWithCode(0), "") << "start " << start;
        EXPECT_FALSE(haveJournalFiles()) << "start " << start;
        EXPECT_EQ(std::filesystem::file_size(lockFilePath()), 0u) << "start " << start;
    }
    const auto refused = unittest::thrownException([] { lockDataDirectory(false); });
    EXPECT_FALSE(refused) << refused->code << " " << refused->message;
    if (dataDirLockDescriptor() >= 0)
        platform::closeFile(dataDirLockDescriptor());
    clearDataDirLockDescriptor();
    EXPECT_EQ(unittest::fileBytes(dir.file("test.0")).substr(100, 5), "hello");
    storageGlobalParams.dbpath = savedDbpath;
    storageGlobalParams.dur = savedDur;
}

// Commits between remaps of the private view, as the journal thread makes
// them: commits under the global read lock leave the view as it is, every
// fifth commit runs under the global write lock and remaps it. Each commit
// changes one slot of the data file.
constexpr unsigned kRemapTestSlotBytes = 8192;
constexpr int kRemapTestSlots = 12;
constexpr int kRemapTestCommitsPerRemap = 5;

char remapTestSlotByte(int slot) {
    return static_cast<char>('A' + slot);
}

// Whether view holds slots [0, written) as committed and zeros after them.
bool remapTestSlotsHold(const char* view, int written) {
    for (int slot = 0; slot < kRemapTestSlots; ++slot) {
        const char want = slot < written ? remapTestSlotByte(slot) : '\0';
        const char* const start = view + slot * kRemapTestSlotBytes;
        if (std::count(start, start + kRemapTestSlotBytes, want) != kRemapTestSlotBytes)
            return false;
    }
    return true;
}

std::string remapTestDataFile(const unittest::TempDir& dir) {
    return dir.file("test.1");
}

// After every commit the private view (through which every read goes) and
// the data file's write view read every committed slot, whether or not the
// commit remapped; then the process is killed after two commits that no
// remap followed.
void commitsBetweenRemapsThenAKill(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    dur::theJournal().open();
    auto file = mapDataFile(dir, kRemapTestSlots * kRemapTestSlotBytes);
    char* const view = static_cast<char*>(file->privateView());
    const char* const written = static_cast<const char*>(file->view_write());
    const dur::JournalStats::Interval& stats = dur::journalStats.current();
    for (int slot = 0; slot < kRemapTestSlots; ++slot) {
        {
            Lock::GlobalWrite writeLock;
            char* const p =
                static_cast<char*>(dur::instance().writingPtr(view + slot * kRemapTestSlotBytes, kRemapTestSlotBytes));
            std::memset(p, remapTestSlotByte(slot), kRemapTestSlotBytes);
        }
        const bool remap = (slot + 1) % kRemapTestCommitsPerRemap == 0;
        if (remap) {
            Lock::GlobalWrite writeLock;
            check(dur::instance().commitNow(), 1);
        } else {
            Lock::GlobalRead readLock;
            check(dur::instance().commitNow(), 1);
        }
        check(!dur::commitJob.hasWritten(), 2);
        check(static_cast<int>(stats._commitsInWriteLock) == (slot + 1) / kRemapTestCommitsPerRemap, 3);
        // A remap clears the flag that the commit's preparation set.
        check(file->needsRemap() == !remap, 4);
        check(file->privateView() == view, 5);
        check(remapTestSlotsHold(view, slot + 1), 6);
        check(remapTestSlotsHold(written, slot + 1), 7);
    }
    std::raise(SIGKILL);
}

// In a second process, as at the next start: the journal's replay puts every
// committed slot back into a data file that none of them had reached.
void replayIntoTheDataFile(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    check(haveJournalFiles(), 1);
    dur::replayJournalAtStartup();
    check(!haveJournalFiles(), 2);
    const std::string bytes = unittest::fileBytes(remapTestDataFile(dir));
    check(bytes.size() == kRemapTestSlots * kRemapTestSlotBytes, 3);
    check(remapTestSlotsHold(bytes.data(), kRemapTestSlots), 4);
    platform::quickExit(0);
}

TEST(DurableTest, CommitsBetweenRemapsAreReadAndReplayedAfterAKill) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(commitsBetweenRemapsThenAKill(dir), ::testing::KilledBySignal(SIGKILL), "");
    // The data file as though no commit had reached it: zeros only.
    const std::string path = remapTestDataFile(dir);
    std::filesystem::resize_file(path, 0);
    std::filesystem::resize_file(path, kRemapTestSlots * kRemapTestSlotBytes);
    EXPECT_EXIT(replayIntoTheDataFile(dir), ::testing::ExitedWithCode(0), "");
}

// The two roads to a commit that the same generated writes take: an
// awaitCommit caller running the commit cycle itself (no journal thread
// exists here, so nothing else could release it), and commits made by the
// test under the global lock, every tenth under the write lock.
enum class CommitRoad { kAwaitingThread, kCommitNow };

constexpr int kRoadTestCommitsPerRemap = 10;

int roadTestRounds() {
    return unittest::differentialCases(40);
}

// Round r's writes: a few ranges of the data file, each filled with one
// byte, from a fixed seed so that the parent and both children agree.
struct RoadTestWrite {
    unsigned offset;
    unsigned length;
    char byte;
};

std::vector<RoadTestWrite> roadTestWrites(std::mt19937& random) {
    constexpr unsigned kFileBytes = kRemapTestSlots * kRemapTestSlotBytes;
    std::vector<RoadTestWrite> writes(std::uniform_int_distribution<int>(1, 3)(random));
    for (RoadTestWrite& w : writes) {
        w.offset = std::uniform_int_distribution<unsigned>(0, kFileBytes - 1)(random);
        w.length = std::uniform_int_distribution<unsigned>(1, std::min(kRemapTestSlotBytes, kFileBytes - w.offset))(random);
        w.byte = static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(random));
    }
    return writes;
}

// The data file's bytes once every round is committed.
std::string roadTestExpectedFile() {
    std::string bytes(kRemapTestSlots * kRemapTestSlotBytes, '\0');
    std::mt19937 random(20270101);
    for (int round = 0; round < roadTestRounds(); ++round) {
        for (const RoadTestWrite& w : roadTestWrites(random))
            std::memset(bytes.data() + w.offset, w.byte, w.length);
    }
    return bytes;
}

// Each round's writes, then its commit by road; after every commit both
// views read what was written so far. Killed at the end, so that only the
// journal holds the rounds.
void roadTestCommitsThenAKill(const unittest::TempDir& dir, CommitRoad road) {
    enableJournalingIn(dir);
    dur::theJournal().open();
    auto file = mapDataFile(dir, kRemapTestSlots * kRemapTestSlotBytes);
    char* const view = static_cast<char*>(file->privateView());
    const unittest::EndsWithin watch("the commits", std::chrono::seconds(60));
    std::string expected(kRemapTestSlots * kRemapTestSlotBytes, '\0');
    std::mt19937 random(20270101);
    for (int round = 0; round < roadTestRounds(); ++round) {
        {
            Lock::GlobalWrite writeLock;
            for (const RoadTestWrite& w : roadTestWrites(random)) {
                std::memset(dur::instance().writingPtr(view + w.offset, w.length), w.byte, w.length);
                std::memset(expected.data() + w.offset, w.byte, w.length);
            }
        }
        const std::uint64_t commitsBefore = dur::commitJob.commitCount();
        if (road == CommitRoad::kAwaitingThread) {
            check(dur::instance().awaitCommit(), 1);
        } else if ((round + 1) % kRoadTestCommitsPerRemap == 0) {
            Lock::GlobalWrite writeLock;
            check(dur::instance().commitNow(), 1);
        } else {
            Lock::GlobalRead readLock;
            check(dur::instance().commitNow(), 1);
        }
        check(dur::commitJob.commitCount() == commitsBefore + 1, 2);
        check(!dur::commitJob.hasWritten(), 3);
        check(std::memcmp(view, expected.data(), expected.size()) == 0, 4);
        check(std::memcmp(file->view_write(), expected.data(), expected.size()) == 0, 5);
    }
    check(expected == roadTestExpectedFile(), 6);
    std::raise(SIGKILL);
}

void replayTheRoadTestJournal(const unittest::TempDir& dir) {
    enableJournalingIn(dir);
    check(haveJournalFiles(), 1);
    dur::replayJournalAtStartup();
    check(unittest::fileBytes(remapTestDataFile(dir)) == roadTestExpectedFile(), 2);
    platform::quickExit(0);
}

// Commits run by an awaiting thread and commits run under the caller's
// global lock leave the same journal: replayed into a data file that no
// commit had reached, each gives the file the writes made.
TEST(DurableTest, AnAwaitingThreadsCommitsReplayAsCommitsUnderTheLock) {
    std::vector<std::string> replayed;
    for (const CommitRoad road : {CommitRoad::kAwaitingThread, CommitRoad::kCommitNow}) {
        const bool awaiting = road == CommitRoad::kAwaitingThread;
        unittest::TempDir dir("dbpath");
        EXPECT_EXIT(roadTestCommitsThenAKill(dir, road), ::testing::KilledBySignal(SIGKILL), "")
            << "awaiting thread: " << awaiting;
        const std::string path = remapTestDataFile(dir);
        std::filesystem::resize_file(path, 0);
        std::filesystem::resize_file(path, kRemapTestSlots * kRemapTestSlotBytes);
        EXPECT_EXIT(replayTheRoadTestJournal(dir), ::testing::ExitedWithCode(0), "")
            << "awaiting thread: " << awaiting;
        replayed.push_back(unittest::fileBytes(path));
    }
    EXPECT_TRUE(replayed[0] == replayed[1]) << "the two roads replayed to different files";
}

void commitOfAnUnresolvableRange(const unittest::TempDir& dir) {
    unittest::LogToStderr logToStderr;
    enableJournalingIn(dir);
    static char notMapped[16];
    notePending(notMapped, sizeof(notMapped));
    Lock::GlobalWrite writeLock;
    dur::instance().commitNow();
}

TEST(DurableTest, AFailedCommitEndsTheProcess) {
    unittest::TempDir dir("dbpath");
    EXPECT_EXIT(commitOfAnUnresolvableRange(dir), ::testing::KilledBySignal(SIGABRT),
                "dbexception in groupCommit causing immediate shutdown: .*gc1");
}

}  // namespace
}  // namespace telvo
