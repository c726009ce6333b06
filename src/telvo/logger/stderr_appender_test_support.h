// Test support: an appender that copies every event's message, and a line
// end, to standard error, where a death test reads a dying child's output.
#pragma once

#include <iostream>

#include "telvo/logger/appender.h"
#include "telvo/logger/message_event.h"

namespace telvo::logger {

class StderrAppender : public Appender<MessageEventEphemeral> {
public:
    Status append(const MessageEventEphemeral& event) override {
        std::cerr << event.getMessage() << std::endl;
        return Status::OK();
    }
};

}  // namespace telvo::logger
