// The name each thread carries: the text that every log line shows in square
// brackets after its date. A thread names itself when it begins its work; a
// thread that never does has the empty name.
//
// Each thread owns its own name string; no thread can read or change another
// thread's name, so no lock is involved. getThreadName is on the path of every
// log statement and costs one thread-local lookup after its first call.
#pragma once

#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

// Replaces the calling thread's name with a copy of the given bytes; the old
// string is freed. A slice of unmeasured length ends at its first zero byte.
void setThreadName(StringData name);

// The calling thread's name, the empty string until it names itself. The
// reference stays valid until this thread calls setThreadName again or ends.
const std::string& getThreadName();

// Announces the calling thread's name to a debugger attached to the process;
// without a debugger it has no lasting effect. The name a debugger sees is cut
// to what the operating system keeps. setThreadName does not call it: it is
// meant for diagnostic builds.
void setDebuggerThreadName(const char* name);

}  // namespace telvo
