// rawOut: the unbuffered writer of the last lines of a process, which must
// reach the terminal even when the log machinery or the heap can no longer
// be trusted. It writes to standard output until the process switches it to
// standard error once during start-up (a program whose standard output
// carries only its own results does so), and keeps that choice.
//
// Any thread may write; the switch is meant for start-up, before other
// threads write, but is an atomic flag all the same.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

// Hands all bytes of the text to the unbuffered write of the chosen
// descriptor; a failed write ends the call silently. Adds no line end.
void rawOut(StringData text);

// Sends every later rawOut text to standard error.
void setRawOutToStderr();

}  // namespace telvo
