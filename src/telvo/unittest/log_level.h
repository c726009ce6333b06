// LogLevel: raises the global log domain's verbosity to a debug level for
// the lifetime of the object, so that a test can see debug lines. For
// tests only; one thread.
#pragma once

#include "telvo/logger/log_manager.h"
#include "telvo/logger/log_severity.h"

namespace telvo::unittest {

class LogLevel {
public:
    explicit LogLevel(int level) : _saved(logger::globalLogDomain()->getMinimumLoggedSeverity()) {
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(level));
    }
    ~LogLevel() {
        logger::globalLogDomain()->setMinimumLoggedSeverity(_saved);
    }
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

private:
    const logger::LogSeverity _saved;
};

}  // namespace telvo::unittest
