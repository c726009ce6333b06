// Stack traces of the calling thread for the failure routines and crash
// reports. Any thread may ask for one; one process-wide mutex keeps two
// logged traces from interleaving their lines.
#pragma once

#include <iosfwd>

namespace telvo {

// Logs the calling thread's stack, one log line per frame (at most 20
// frames): module, source location and symbol in aligned columns. Callers
// pass a log stream; the frames go out as lines of their own and the stream
// itself receives nothing.
void printStackTrace(std::ostream& os);

// Writes the stack of a fault from inside its signal handler: the frames
// from the one whose instruction is instructionAddress (the faulting one)
// outwards, at most 20; the whole stack when that frame is not found. The
// lines, in the columns of printStackTrace, go straight to standard error
// with one write each, with nothing allocated, locked or logged; symbols
// keep their raw (mangled) names, since demangling allocates. It takes no
// stream, because a handler cannot safely build one.
void printStackTraceFromContext(const void* instructionAddress);

// Logs the message (when not null) as one line, then the stack.
void logStackTrace(const char* msg = nullptr);

}  // namespace telvo
