// The lines that say which process wrote a log file. After the log file has
// been rotated, the new file starts with them again.
//
// Callable from any thread; each line is one log statement at Log severity.
#pragma once

namespace telvo {

// "pid=<id> port=<port> <64|32>-bit host=<host name>" (the port of the
// server settings, the cached host name), then logBuildDetails.
void logProcessDetailsAfterRotate();

// The build details a server writes at start-up, one line each: the version
// line, "git version: ", "build info: ", "allocator: " and "options: " (the
// parsed start-up options).
void logBuildDetails();

}  // namespace telvo
