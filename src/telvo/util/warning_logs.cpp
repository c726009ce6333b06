#include "telvo/util/warning_logs.h"

#include "telvo/logger/ramlog.h"

namespace telvo {

namespace {

// Never freed: log statements may still write to them during exit.
RamLog* const warningsRamLog = RamLog::get("warnings");
RamLog* const startupWarningsRamLog = RamLog::get("startupWarnings");

}  // namespace

RamLog* warningsLog() {
    return warningsRamLog;
}

RamLog* startupWarningsLog() {
    return startupWarningsRamLog;
}

}  // namespace telvo
