// The orderly end of a process that has opened data files. dbexit makes
// sure exactly one thread runs the shutdown sequence: stop serving, let the
// file preallocator finish, make a last journal commit (after which no
// commit can start), flush and close every mapped file, remove the journal
// and empty the data directory's lock file, so that the next process finds
// a clean directory. Every later or concurrent exit request ends the process at
// once. Also here: the abnormal end used when shutdown cannot go on, and the
// writer of a dying process's last lines.
//
// Any thread may call these. The exit counter (shutdown.h) is raised under
// a process-wide mutex; the sequence itself runs on the first caller's
// thread, outside it.
#pragma once

#include <string>

#include "telvo/foundation/registered_hook.h"

namespace telvo {

class Client;

// The exit code of a service stop, the only one for which dbexit returns.
constexpr int kExitServiceStop = 49;

// Runs the shutdown sequence and ends the process with the code (returns
// only for kExitServiceStop). reason (null reads as empty) follows "dbexit: "
// in the lines the sequence logs.
void dbexit(int exitCode, const char* reason = "");

// Told, with the exiting thread's client (null when it has none), as the
// orderly shutdown sequence begins; called once, never for an exit that
// ends the process at once. Registered by the audit at start-up.
using ShutdownAuditHook = void (*)(Client* client);
inline constinit RegisteredHook<ShutdownAuditHook> shutdownAuditHook;

// Logs the text at severity Severe and aborts the process without the
// shutdown sequence; the lock file keeps the process id.
[[noreturn]] void fatalAbort(const char* text);

// Writes the text unbuffered through rawOut, adding nothing; falls back to
// standard error with a line feed. Never throws.
void writeFatalText(const std::string& text);

}  // namespace telvo
