// The encoders that turn a log event into its line of text, and the
// process-wide formatter of the date at the start of every detailed line.
//
// The details line is what the console, the ring of recent lines and a
// statement's tee receive: the date, a blank, the thread name in brackets and
// a blank (when the thread has a name), the severity name and ": " for
// severities more serious than Log, the message, and a newline unless the
// message already ends with one. Messages longer than kMaxWholeMessageBytes
// keep only their first and last kKeptMessagePartBytes bytes, so one runaway
// statement cannot flood the log.
//
// Encoders hold no state and encode on many threads at once. The date
// formatter is replaced only during start-up; reads and writes of it are
// atomic.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "telvo/logger/encoder.h"
#include "telvo/logger/message_event.h"

namespace telvo::logger {

constexpr std::size_t kMaxWholeMessageBytes = 10240;
constexpr std::size_t kKeptMessagePartBytes = kMaxWholeMessageBytes / 3;
constexpr const char kCutMessageSeparator[] = " .......... ";

// Renders the date at the start of a details line.
using DateFormatter = std::string (*)(Date_t date);

// Replaces the process-wide date formatter; the initial one is the local
// ISO-8601 form (2014-01-05T12:34:56.789+0100).
void setDateFormatter(DateFormatter formatter);
DateFormatter getDateFormatter();

// Date, thread name, severity name, message (capped) and newline.
class MessageEventDetailsEncoder : public Encoder<MessageEventEphemeral> {
public:
    std::ostream& encode(const MessageEventEphemeral& event, std::ostream& stream) override;
};

// The message and its newline only, uncapped.
class MessageEventUnadornedEncoder : public Encoder<MessageEventEphemeral> {
public:
    std::ostream& encode(const MessageEventEphemeral& event, std::ostream& stream) override;
};

// The thread name in brackets, the message and its newline, uncapped.
class MessageEventContextEncoder : public Encoder<MessageEventEphemeral> {
public:
    std::ostream& encode(const MessageEventEphemeral& event, std::ostream& stream) override;
};

}  // namespace telvo::logger
