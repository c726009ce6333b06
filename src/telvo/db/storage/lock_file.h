// The data directory's lock file "<dbpath>/telvod.lock": one process at a
// time may use a data directory. lockDataDirectory takes the file (an
// exclusive lock that the descriptor holds for the rest of the process),
// decides from its old contents whether the last user stopped cleanly and
// writes "<pid>\n" into it; the orderly exit empties it again, so an empty
// or missing file means a clean stop.
//
// Whoever removes the journal (the end of a recovery, the orderly exit)
// first marks the directory clean, with the data files already synced: a
// process stopped at any moment then leaves either a journal to replay or a
// lock file that says the stop was clean. Journaling's start marks it clean
// as well when it found no journal to replay, so that a start that ends
// before its new journal exists leaves the directory as clean as it found
// it. Once a new journal exists, the process id is written back.
//
// The process-wide state (the held descriptor) is set once, on the main
// thread, before any other thread touches the data directory; the orderly
// exit reads it afterwards.
#pragma once

#include <filesystem>

namespace telvo {

// The descriptor of the held lock file; -1 while none is held.
int dataDirLockDescriptor();
// Forgets the held descriptor without closing it (the exit closes it).
void clearDataDirLockDescriptor();

// The lock file's path: storageGlobalParams.dbpath joined with "telvod.lock".
std::filesystem::path lockFilePath();

// Takes the lock file or throws: UserException 13627 when it cannot be opened
// or another process holds it, 12596 "old lock file" after an unclean stop
// that neither the journal nor a repair can mend, 13597 when journal files
// are present but journaling is off, 13625 when it cannot be emptied. Before
// 12596 and 13597 it explains the refusal in one Error line of the global
// log.
void lockDataDirectory(bool repairing);

// Writes the current process id and a line feed at the descriptor's current
// position; failed assertion when nothing could be written.
void writeProcessIdToLockFile(int fd);

// Empties the held lock file and syncs it, keeping the lock: the next
// process sees a clean stop. Call only when the data files hold every
// write. Does nothing while no lock file is held; 13625 when it cannot be
// emptied.
void markDataDirectoryClean();

// Writes the process id into the held lock file again (emptied first) and
// syncs it. Does nothing while no lock file is held; 13625 when it cannot
// be emptied.
void markDataDirectoryInUse();

}  // namespace telvo
