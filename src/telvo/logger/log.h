// The forms of a log statement. Each returns a LogstreamBuilder for the global
// log domain, tagged with the calling thread's name; the line is delivered at
// the end of the full expression:
//
//   log() << "opening db: " << name;
//   warning() << "disk is slow";
//   LOG(2) << "details only at verbosity 2";   // values not evaluated below it
//
// All may be called from any thread.
#pragma once

#include "telvo/logger/log_manager.h"
#include "telvo/logger/logstream_builder.h"
#include "telvo/foundation/thread_name.h"

namespace telvo {

inline LogstreamBuilder severe() {
    return LogstreamBuilder(logger::globalLogDomain(), getThreadName(), logger::LogSeverity::Severe());
}

inline LogstreamBuilder error() {
    return LogstreamBuilder(logger::globalLogDomain(), getThreadName(), logger::LogSeverity::Error());
}

inline LogstreamBuilder warning() {
    return LogstreamBuilder(logger::globalLogDomain(), getThreadName(), logger::LogSeverity::Warning());
}

inline LogstreamBuilder log() {
    return LogstreamBuilder(logger::globalLogDomain(), getThreadName(), logger::LogSeverity::Log());
}

// A Log statement whose text starts with the process's log context (empty
// by default); the failure routines write through it.
LogstreamBuilder logWithContext();

// The verbosity of the global domain as a number: 0 (Log) at start, n when
// debug levels up to n are logged.
inline int globalLogLevel() {
    return logger::globalLogDomain()->getMinimumLoggedSeverity().toInt();
}

}  // namespace telvo

// A debug statement at level DLEVEL (an int, a LogSeverity or a LabeledLevel).
// The test comes first: when the global domain does not log that level, no
// builder is made and none of the streamed values is evaluated.
#define LOG(DLEVEL)                                                                              \
    if (!::telvo::logger::globalLogDomain()->shouldLog(::telvo::LogstreamBuilder::severityCast(DLEVEL))) { \
    } else                                                                                       \
        ::telvo::LogstreamBuilder(::telvo::logger::globalLogDomain(), ::telvo::getThreadName(), (DLEVEL))
