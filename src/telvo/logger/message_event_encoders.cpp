#include "telvo/logger/message_event_encoders.h"

#include <atomic>

namespace telvo::logger {

namespace {

std::atomic<DateFormatter> dateFormatter{&dateToLocalISOString};

void writeContextName(StringData contextName, std::ostream& stream) {
    if (!contextName.empty()) {
        stream << '[' << contextName << "] ";
    }
}

// A line ends with one newline unless the message already brings its own.
void endLine(StringData message, std::ostream& stream) {
    if (message.empty() || message[message.size() - 1] != '\n') {
        stream << '\n';
    }
}

// A long message keeps its two ends: whatever went wrong is usually said at
// the start, and where it stopped at the end.
void writeCappedMessage(StringData message, std::ostream& stream) {
    if (message.size() <= kMaxWholeMessageBytes) {
        stream << message;
        return;
    }
    // The sizes go through to_string so that a number-format flag left on the
    // stream by the statement's own text cannot change them.
    stream << "warning: log line attempted (" << std::to_string(message.size() / 1024)
           << "k) over max size (" << std::to_string(kMaxWholeMessageBytes / 1024)
           << "k), printing beginning and end ... " << message.substr(0, kKeptMessagePartBytes)
           << kCutMessageSeparator << message.substr(message.size() - kKeptMessagePartBytes);
}

}  // namespace

void setDateFormatter(DateFormatter formatter) {
    dateFormatter.store(formatter, std::memory_order_relaxed);
}

DateFormatter getDateFormatter() {
    return dateFormatter.load(std::memory_order_relaxed);
}

std::ostream& MessageEventDetailsEncoder::encode(const MessageEventEphemeral& event, std::ostream& stream) {
    stream << getDateFormatter()(event.getDate()) << ' ';
    writeContextName(event.getContextName(), stream);
    if (event.getSeverity().toInt() < LogSeverity::Log().toInt()) {
        stream << event.getSeverity().toStringData() << ": ";
    }
    StringData message = event.getMessage();
    writeCappedMessage(message, stream);
    endLine(message, stream);
    return stream;
}

std::ostream& MessageEventUnadornedEncoder::encode(const MessageEventEphemeral& event, std::ostream& stream) {
    stream << event.getMessage();
    endLine(event.getMessage(), stream);
    return stream;
}

std::ostream& MessageEventContextEncoder::encode(const MessageEventEphemeral& event, std::ostream& stream) {
    writeContextName(event.getContextName(), stream);
    stream << event.getMessage();
    endLine(event.getMessage(), stream);
    return stream;
}

}  // namespace telvo::logger
