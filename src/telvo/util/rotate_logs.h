// rotateLogs: moves every log file of the process's log-file manager aside
// under its name followed by "." and the current time (in the file-name form,
// without colons) and starts a fresh file under the old name. Used by the
// log-rotation command; runs once the set of log files no longer changes.
#pragma once

namespace telvo {

// True when every file was rotated; a file that failed stays open under
// its old name, and the others are still rotated.
bool rotateLogs();

}  // namespace telvo
