// The data directory's lock file "<dbpath>/telvod.lock": one process at a
// time may use a data directory. lockDataDirectory takes the file (an
// exclusive lock that the descriptor holds for the rest of the process),
// decides from its old contents whether the last user stopped cleanly and
// writes "<pid>\n" into it; the orderly exit empties it again, so an empty
// or missing file means a clean stop.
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

}  // namespace telvo
