/*
 * Builds a Log statement whose base message is set before the caller streams anything.
 */
#include "telvo/logger/log.h"

#include "telvo/logger/log_context.h"

namespace telvo {

LogstreamBuilder logWithContext() {
    LogstreamBuilder builder(logger::globalLogDomain(), getThreadName(), logger::LogSeverity::Log());
    builder.setBaseMessage(defaultLogContext());
    return builder;
}

}  // namespace telvo
