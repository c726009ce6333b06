/*
 * Takes the data directory's lock file and judges from its old size and from the journal files
 * whether a start may go on. lockDataDirectory notes the old state first, opens the file under
 * lock, publishes the descriptor in heldDescriptor, and replaces the contents with the process id
 * only after the refusals have been ruled out. The two mark functions later work on that same
 * descriptor, so they have an effect only between a successful open and the moment it is
 * forgotten.
 */
#include "telvo/db/storage/lock_file.h"

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "telvo/db/storage/database_names.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/locked_file.h"
#include "telvo/platform/os_error.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/process_id.h"

namespace telvo {

namespace {

constexpr const char* kLockFileName = "telvod.lock";
constexpr const char* kRepairDocumentationPage = "http://dochub.telvo.org/core/repair";

int heldDescriptor = -1;

void emptyLockFile(int fd) {
    // Without emptying first, a shorter line would leave the tail of a longer one: "42\n" written
    // over "31337\n" would read "42\n37\n".
    uassert(13625, "Unable to truncate lock file", platform::truncateFile(fd, 0) == 0);
}

std::string processIdLine() {
    return ProcessId::getCurrent().toString() + "\n";
}

// The system's text for an error, every line break removed, so that the
// refusal stays one line.
std::string singleLineSystemText(int err) {
    std::string text = platform::systemErrorMessage(err);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

// A lock file that exists and is not empty was left by a process that did
// not stop in order.
bool oldLockFileExists(const std::filesystem::path& path) {
    // The error_code overloads do not throw, and a path whose status or size cannot be read counts
    // as no old file. The contents are not looked at: one byte is enough.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return false;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size != 0;
}

// Why an unclean stop cannot be accepted; empty when it can.
std::string uncleanShutdownRefusal(const std::filesystem::path& path, bool repairing) {
    // This test comes before the journaling branch, which accepts a directory on the strength of
    // its journal files and would let a repair start before they are replayed.
    if (repairing && haveJournalFiles())
        return "************** \n"
               "You specified --repair but there are dirty journal files. Please\n"
               "restart without --repair to allow the journal files to be replayed.\n"
               "If you wish to repair all databases, please shutdown cleanly and\n"
               "run with --repair again.\n"
               "**************";

    if (storageGlobalParams.dur) {
        if (haveJournalFiles(true))
            return std::string();  // journal recovery mends the directory
        std::vector<std::string> dbnames;
        collectDatabaseNames(dbnames);
        if (dbnames.empty())
            return std::string();  // the last process died before any database existed
        return "************** \n"
               "old lock file: " + path.string() + ".  probably means unclean shutdown,\n"
               "but there are no journal files to recover.\n"
               "this is likely human error or filesystem corruption.\n"
               "please make sure that your journal directory is mounted.\n"
               "found " + std::to_string(dbnames.size()) + " dbs.\n"
               "see: " + kRepairDocumentationPage + " for more information\n"
               "*************";
    }

    // With journaling off and journal files present the result is empty as well, but
    // lockDataDirectory then stops the start with 13597. A repair without journal files passes
    // here.
    if (!haveJournalFiles() && !repairing)
        return std::string("************** \n"
                           "Unclean shutdown detected.\n"
                           "Please visit ") +
               kRepairDocumentationPage +
               " for recovery instructions.\n"
               "*************";
    return std::string();
}

}  // namespace

int dataDirLockDescriptor() {
    return heldDescriptor;
}

void clearDataDirLockDescriptor() {
    heldDescriptor = -1;
}

std::filesystem::path lockFilePath() {
    return std::filesystem::path(storageGlobalParams.dbpath) / kLockFileName;
}

void lockDataDirectory(bool repairing) {
    const std::filesystem::path path = lockFilePath();
    const bool oldFile = oldLockFileExists(path);

    int fd = -1;
    // A running process's id makes the file look like an unclean stop. The failed open throws
    // before oldFile is consulted, so that case is reported as 13627 and not as 12596.
    if (const int err = platform::openLockedFile(path.string(), &fd)) {
        uassertFailed(13627,
                  "Unable to create/open lock file: " + path.string() + ' ' +
                      singleLineSystemText(err) + ". Is a telvod instance already running?");
    }
    heldDescriptor = fd;

    if (oldFile) {
        const std::string refusal = uncleanShutdownRefusal(path, repairing);
        if (!refusal.empty()) {
            error() << refusal;
            // The old contents stay, so the evidence of the unclean stop is still there for the
            // next start. Resetting the descriptor to -1 keeps a later markDataDirectoryClean from
            // acting on a closed file.
            platform::closeFile(fd);
            heldDescriptor = -1;
            uassertFailed(12596, "old lock file");
        }
    }

    if (!storageGlobalParams.dur && haveJournalFiles()) {
        error() << "**************\n"
                   "Error: journal files are present in journal directory, yet starting "
                   "without journaling enabled.\n"
                   "It is recommended that you start with journaling enabled so that "
                   "recovery may occur.\n"
                   "**************";
        // Unlike the refusal above, this one leaves the descriptor held, so the exit still has a
        // file to close.
        uassertFailed(13597, "can't start without --journal enabled when journal/ files are present");
    }

    emptyLockFile(fd);
    writeProcessIdToLockFile(fd);
    platform::syncFile(fd);
}

void writeProcessIdToLockFile(int fd) {
    const std::string data = processIdLine();
    std::size_t written = 0;
    platform::writeAtCurrentPosition(fd, data.data(), data.size(), &written);
    if (written == 0)
        verifyFailed("_write( fd, data, strlen( data ) )", TELVO_SOURCE_FILE, __LINE__);
}

void markDataDirectoryClean() {
    if (heldDescriptor < 0)
        return;
    emptyLockFile(heldDescriptor);
    platform::syncFile(heldDescriptor);
}

void markDataDirectoryInUse() {
    if (heldDescriptor < 0)
        return;
    emptyLockFile(heldDescriptor);
    // At the start of the file: the descriptor's position is past the line
    // written when the file was taken.
    const std::string data = processIdLine();
    // After "4242\n" the descriptor's position is 5, and emptying the file does not move it back.
    // A write there would put five zero bytes before the line, hence the explicit offset 0.
    if (platform::writeAt(heldDescriptor, 0, data.data(), data.size()) != 0)
        verifyFailed("_write( fd, data, strlen( data ) )", TELVO_SOURCE_FILE, __LINE__);
    platform::syncFile(heldDescriptor);
}

}  // namespace telvo
