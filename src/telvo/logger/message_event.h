// MessageEventEphemeral: one finished log statement on its way to the
// appenders: when it was completed, its severity, the logging thread's name
// and the complete message text.
//
// The event owns neither text: both point into the statement that is being
// completed, and the event lives only while it is delivered. An appender or
// encoder that keeps text past its call copies it.
#pragma once

#include "telvo/foundation/string_data.h"
#include "telvo/logger/log_severity.h"
#include "telvo/foundation/time_support.h"

namespace telvo::logger {

class MessageEventEphemeral {
public:
    MessageEventEphemeral(Date_t date, LogSeverity severity, StringData contextName, StringData message)
        : _date(date), _severity(severity), _contextName(contextName), _message(message) {}

    Date_t getDate() const {
        return _date;
    }
    LogSeverity getSeverity() const {
        return _severity;
    }
    // May be empty: a thread that never named itself.
    StringData getContextName() const {
        return _contextName;
    }
    StringData getMessage() const {
        return _message;
    }

private:
    Date_t _date;
    LogSeverity _severity;
    StringData _contextName;
    StringData _message;
};

}  // namespace telvo::logger
