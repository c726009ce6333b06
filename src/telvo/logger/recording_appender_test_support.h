// Test support for the logger's tests: an appender that keeps a copy of every
// event it receives and answers with a status the test chooses. Not thread-safe;
// tests append from one thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/logger/appender.h"
#include "telvo/logger/message_event.h"

namespace telvo::logger {

struct RecordedEvent {
    Date_t date;
    int severity;
    std::string contextName;
    std::string message;
};

class RecordingAppender : public Appender<MessageEventEphemeral> {
public:
    // Names this appender in a shared call log, so tests can see the order in
    // which several appenders were called.
    explicit RecordingAppender(std::vector<std::string>* callLog = nullptr, std::string name = "")
        : _callLog(callLog), _name(std::move(name)) {}

    Status append(const MessageEventEphemeral& event) override {
        events.push_back({event.getDate(), event.getSeverity().toInt(), event.getContextName().toString(),
                          event.getMessage().toString()});
        if (_callLog) {
            _callLog->push_back(_name);
        }
        return result;
    }

    std::vector<RecordedEvent> events;
    Status result = Status::OK();

private:
    std::vector<std::string>* _callLog;
    std::string _name;
};

}  // namespace telvo::logger
