// Where the failure routines of assert_util send what they report: the lines
// they write, the stack traces they add and the failure they record as the
// thread's last error. The log, the stack-trace printer and the last-error
// record live in higher areas, which register their hooks here from static
// objects in their own files, so the hooks are in place before the entry
// point runs in every program that links those files.
//
// A hook nobody registered keeps its default: lines of every kind but kDebug
// go to standard error, stack traces are left out and nothing is recorded.
// The hooks are read and replaced atomically: any thread may report while
// another registers.
#pragma once

#include <string>

namespace telvo {

// The kind of statement a report line or a stack trace goes out as.
enum class AssertionLine {
    kPlain,        // an ordinary log line
    kWithContext,  // an ordinary log line led by the thread's log context
    kWarning,      // a warning line
    kDebug,        // a line shown at debug level 1 and above only
};

// Writes one report line of the given kind.
using AssertionLineWriter = void (*)(AssertionLine kind, const std::string& line);
// Writes the calling thread's stack trace through a statement of the given
// kind (kPlain or kWithContext).
using AssertionStackTraceWriter = void (*)(AssertionLine kind);
// Records a failure's code and message (never null) as the calling thread's
// last error.
using AssertionErrorRecorder = void (*)(int code, const char* msg);

// Each installs its hook and returns the one it replaces; null reinstalls the
// default.
AssertionLineWriter setAssertionLineWriter(AssertionLineWriter writer);
AssertionStackTraceWriter setAssertionStackTraceWriter(AssertionStackTraceWriter writer);
AssertionErrorRecorder setAssertionErrorRecorder(AssertionErrorRecorder recorder);

// What the failure routines call: each passes its arguments to the hook in
// force.
void writeAssertionLine(AssertionLine kind, const std::string& line);
void writeAssertionStackTrace(AssertionLine kind);
void recordAssertionError(int code, const char* msg);

}  // namespace telvo
