// LogToStderr: while it exists, copies every message of the global log
// domain to standard error, where a death test reads the dying child's
// output; for fixtures that cannot derive from LogToStderrTest. For tests
// only.
#pragma once

#include <cstdio>
#include <memory>

#include "telvo/logger/appender.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/message_event.h"
#include "telvo/logger/message_log_domain.h"

namespace telvo::unittest {

class LogToStderr {
public:
    LogToStderr() : _handle(logger::globalLogDomain()->attachAppender(std::make_unique<Appender>())) {}
    ~LogToStderr() {
        logger::globalLogDomain()->detachAppender(_handle);
    }
    LogToStderr(const LogToStderr&) = delete;
    LogToStderr& operator=(const LogToStderr&) = delete;

private:
    class Appender : public logger::Appender<logger::MessageEventEphemeral> {
    public:
        Status append(const logger::MessageEventEphemeral& event) override {
            std::fprintf(stderr, "%s\n", event.getMessage().toString().c_str());
            return Status::OK();
        }
    };

    logger::MessageLogDomain::AppenderHandle _handle;
};

}  // namespace telvo::unittest
