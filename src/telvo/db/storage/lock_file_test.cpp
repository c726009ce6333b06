/*
 * Runs lockDataDirectory against data directories prepared with old lock files, journal files and
 * database files, and checks whether it accepts or refuses each. A test sets journaling where the
 * outcome depends on it, plants its files, then either locks directly or goes through refusalOf,
 * which gathers the exception and the logged explanation. The lock file's contents afterwards show
 * the result: the own process id after an acceptance, the old line after an unclean stop was
 * refused. The held descriptor is process-wide, so it has to be given up after each test.
 */
#include "telvo/db/storage/lock_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "telvo/logger/log_manager.h"
#include "telvo/logger/recording_appender_test_support.h"
#include "telvo/platform/file_io.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/foundation/process_id.h"

namespace telvo {
namespace {

class LockFileTest : public unittest::StorageTest {
protected:
    void TearDown() override {
        // clearDataDirLockDescriptor does not close anything, so the close must come first, while
        // the number is still known. Without the reset the next test would start with a descriptor
        // that is already closed.
        if (dataDirLockDescriptor() >= 0)
            platform::closeFile(dataDirLockDescriptor());
        clearDataDirLockDescriptor();
        StorageTest::TearDown();
    }

    std::string lockFileContents() const {
        std::ifstream in(lockFilePath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void writeFile(const std::filesystem::path& path, const std::string& contents) const {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the contents are in the
        // file before the test goes on to lock the directory.
        std::ofstream(path, std::ios::binary) << contents;
    }
    void leaveOldLockFile() const {
        // Only the size of this file matters. No process holds a lock on it, so the open succeeds
        // and the check for an unclean stop is reached.
        writeFile(lockFilePath(), "4242\n");
    }
    std::filesystem::path path(const std::string& name) const {
        return dir.path() / name;
    }

    // The refusal of lockDataDirectory and the explanation it logged: the
    // global log's lines at severity Error, and whether it wrote any other.
    struct Refusal {
        int code;
        std::string message;
        std::string out;
        bool onlyErrorLines;
    };
    static Refusal refusalOf(bool repairing) {
        auto recorder = std::make_unique<logger::RecordingAppender>();
        // The reference is taken before the recorder is moved away. Moving the unique_ptr leaves
        // the recorder itself where it is, so the reference stays good while the log domain owns
        // it; the events are therefore read before the detach.
        const std::vector<logger::RecordedEvent>& events = recorder->events;
        const auto handle = logger::globalLogDomain()->attachAppender(std::move(recorder));
        const auto thrown = unittest::thrownException([&] { lockDataDirectory(repairing); });
        std::string out;
        bool onlyErrorLines = true;
        for (const logger::RecordedEvent& event : events) {
            onlyErrorLines = onlyErrorLines && event.severity == logger::LogSeverity::Error().toInt();
            out += event.message + "\n";
        }
        logger::globalLogDomain()->detachAppender(handle);
        // An unexpected acceptance becomes code 0, so the caller's comparison fails with a
        // readable value and no empty result is dereferenced.
        if (!thrown)
            return Refusal{0, "accepted", out, onlyErrorLines};
        return Refusal{thrown->code, thrown->message, out, onlyErrorLines};
    }
};

TEST_F(LockFileTest, NewLockFileHoldsProcessIdAndLineFeed) {
    lockDataDirectory(false);
    EXPECT_GE(dataDirLockDescriptor(), 0);
    EXPECT_EQ(lockFileContents(), ProcessId::getCurrent().toString() + "\n");
}

TEST_F(LockFileTest, EmptyLockFileCountsAsCleanAndIsRewritten) {
    writeFile(lockFilePath(), "");
    lockDataDirectory(false);
    EXPECT_EQ(lockFileContents(), ProcessId::getCurrent().toString() + "\n");
}

TEST_F(LockFileTest, SecondProcessIsRefusedWhileTheFirstHoldsTheFile) {
    lockDataDirectory(false);
    // The fast style forks at this point, so the child shares this test's directory while the
    // parent holds the lock. The threadsafe style would run the test again from its start in a new
    // process.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            try {
                // The parent's process id already makes the file non-empty, yet 13627 is expected:
                // the open fails before the old contents count. Exit code 1 stands for another
                // error, 2 for a lock that was wrongly granted.
                lockDataDirectory(false);
            } catch (const DBException& e) {
                std::cerr << "code " << e.getCode() << ": " << e.what() << std::endl;
                // Without the exit handlers: the parent's threads, absent
                // from this child, still own memory that a leak check at
                // exit would count as lost.
                std::_Exit(e.getCode() == 13627 ? 0 : 1);
            }
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(0),
        "code 13627: Unable to create/open lock file: .*telvod.lock [^\n]+\\. Is a telvod instance "
        "already running\\?\n");
    // The refused attempt changed nothing.
    EXPECT_EQ(lockFileContents(), ProcessId::getCurrent().toString() + "\n");
}

TEST_F(LockFileTest, UncleanShutdownWithoutJournalingIsRefusedAndLeavesTheFile) {
    storageGlobalParams.dur = false;
    leaveOldLockFile();
    const Refusal refusal = refusalOf(false);
    const std::string& out = refusal.out;
    EXPECT_TRUE(refusal.onlyErrorLines) << out;
    EXPECT_EQ(refusal.code, 12596);
    EXPECT_EQ(refusal.message, "old lock file");
    EXPECT_NE(out.find("Unclean shutdown detected.\n"), std::string::npos);
    // The refusal closed the file and forgot it, so an orderly exit has nothing to empty and the
    // old line survives.
    EXPECT_EQ(dataDirLockDescriptor(), -1);
    EXPECT_EQ(lockFileContents(), "4242\n");
}

TEST_F(LockFileTest, UncleanShutdownWithJournalFilesIsLeftToRecovery) {
    storageGlobalParams.dur = true;
    leaveOldLockFile();
    writeFile(path("journal/j._0"), "x");
    lockDataDirectory(false);
    EXPECT_EQ(lockFileContents(), ProcessId::getCurrent().toString() + "\n");
}

TEST_F(LockFileTest, UncleanShutdownBeforeAnyDatabaseExistedIsAccepted) {
    storageGlobalParams.dur = true;
    leaveOldLockFile();
    lockDataDirectory(false);
    EXPECT_EQ(lockFileContents(), ProcessId::getCurrent().toString() + "\n");
}

TEST_F(LockFileTest, UncleanShutdownWithDatabasesButNoJournalIsRefused) {
    storageGlobalParams.dur = true;
    leaveOldLockFile();
    // Empty files are enough: the two .ns names alone make the count of 2 in the message. Without
    // them this would be the accepted case of the test before.
    writeFile(path("a.ns"), "");
    writeFile(path("b.ns"), "");
    const Refusal refusal = refusalOf(false);
    const std::string& out = refusal.out;
    EXPECT_TRUE(refusal.onlyErrorLines) << out;
    EXPECT_EQ(refusal.code, 12596);
    EXPECT_NE(out.find("old lock file: " + lockFilePath().string() + ".  probably means unclean shutdown,\n"),
              std::string::npos);
    EXPECT_NE(out.find("found 2 dbs.\n"), std::string::npos);
    EXPECT_EQ(lockFileContents(), "4242\n");
}

TEST_F(LockFileTest, RepairWithDirtyJournalIsRefused) {
    storageGlobalParams.dur = true;
    leaveOldLockFile();
    // The same journal state without repair is accepted, so this pins that the repair check runs
    // before the one that leaves the directory to recovery.
    writeFile(path("journal/j._3"), "x");
    const Refusal refusal = refusalOf(true);
    const std::string& out = refusal.out;
    EXPECT_TRUE(refusal.onlyErrorLines) << out;
    EXPECT_EQ(refusal.code, 12596);
    EXPECT_NE(out.find("You specified --repair but there are dirty journal files."), std::string::npos);
}

TEST_F(LockFileTest, JournalFilesWithoutJournalingAreRefusedKeepingTheFileHeld) {
    storageGlobalParams.dur = false;
    // No old lock file is planted, so the unclean-stop check is skipped and the refusal comes from
    // the journal files alone.
    writeFile(path("journal/j._0"), "x");
    const Refusal refusal = refusalOf(false);
    const std::string& out = refusal.out;
    EXPECT_TRUE(refusal.onlyErrorLines) << out;
    EXPECT_EQ(refusal.code, 13597);
    EXPECT_EQ(refusal.message, "can't start without --journal enabled when journal/ files are present");
    EXPECT_NE(out.find("Error: journal files are present in journal directory, yet starting without "
                       "journaling enabled.\n"),
              std::string::npos);
    // The orderly exit empties and closes the file it still holds.
    EXPECT_GE(dataDirLockDescriptor(), 0);
}

}  // namespace
}  // namespace telvo
