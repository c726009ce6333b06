// The two process-wide in-memory warning logs: "warnings", for warnings that
// arise while the process runs (the listener, the config-server checks), and
// "startupWarnings", for the start-up warnings and the notices that belong
// with them. Both are named RamLogs, obtained during static initialization
// and kept for the life of the process; writing to them is safe from any
// thread.
#pragma once

namespace telvo {

class RamLog;

RamLog* warningsLog();
RamLog* startupWarningsLog();

}  // namespace telvo
