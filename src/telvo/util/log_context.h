// The log context: the text that statements made through logWithContext
// start with, so that the failure routines' lines can carry what the process
// is doing. The process-wide context function returns it; by default it is
// the empty text, so such a line reads like any other. Safe from any thread.
#pragma once

namespace telvo {

// The initial context function: the empty text.
const char* defaultLogContext();

}  // namespace telvo
