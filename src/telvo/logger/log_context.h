// The log context: the text that statements made through logWithContext
// start with, so that the failure routines' lines can carry what the process
// is doing. The process-wide context function returns it; by default it is
// the empty text, so such a line reads like any other. Safe from any thread.
//
// One extra context function may be registered, once, during start-up
// before other threads log; the log statements take their base text from
// the context function alone, whether or not one is registered.
#pragma once

#include <string>

#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"

namespace telvo {

// The initial context function: the empty text.
const char* defaultLogContext();

// Appends its context text to the given string.
using ExtraLogContextFn = void (*)(std::string* context);

// Stores fn as the one extra context function: BadValue for a null
// function, AlreadyInitialized for any second call (even with the same
// function), which leaves the stored function as it was.
Status registerExtraLogContextFn(ExtraLogContextFn fn);

}  // namespace telvo
