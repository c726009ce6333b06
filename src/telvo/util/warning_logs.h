// The two process-wide in-memory warning logs: "warnings", for warnings that
// arise while the process runs (the listener, the config-server checks), and
// "startupWarnings", for the start-up warnings and the notices that belong
// with them. Both are named RamLogs, obtained during static initialization
// and kept for the life of the process; writing to them is safe from any
// thread.
#pragma once

// The whole type: streamed into a log statement, a ring is taken as the
// statement's tee only where it is known to be one; a declared-only ring
// would be printed as an address instead.
#include "telvo/logger/ramlog.h"

namespace telvo {

RamLog* warningsLog();
RamLog* startupWarningsLog();

}  // namespace telvo
