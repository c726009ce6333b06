// ConsoleAppender: the appender that writes each event, encoded whole by its
// encoder, to a console in one write while it holds that console's lock.
// ConsoleType is a scoped object whose constructor takes the console's lock,
// whose destructor releases it, and whose out() gives the stream (Console
// for standard output; a tool may bring its own for standard error).
//
// The appender owns its encoder. Any number of threads may append at once;
// the console lock serialises them.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "telvo/foundation/status.h"
#include "telvo/logger/appender.h"
#include "telvo/logger/encoder.h"
#include "telvo/logger/line_buffer.h"

namespace telvo::logger {

template <typename Event, typename ConsoleType>
class ConsoleAppender : public Appender<Event> {
public:
    explicit ConsoleAppender(std::unique_ptr<Encoder<Event>> encoder) : _encoder(std::move(encoder)) {}

    ConsoleAppender(const ConsoleAppender&) = delete;
    ConsoleAppender& operator=(const ConsoleAppender&) = delete;

    Status append(const Event& event) override {
        ConsoleType console;
        // The line is encoded whole and goes out in one write: on an
        // unbuffered console (standard error) every piece the encoder wrote
        // was a system call of its own.
        LineBuffer line;
        _encoder->encode(event, line.stream());
        const StringData text = line.text();
        std::ostream& out = console.out();
        // A write that failed once (a full disk, a pipe reader that went
        // away for a while) must not silence the console for the rest of the
        // process: every line gets its own try.
        out.clear();
        out.write(text.rawData(), static_cast<std::streamsize>(text.size())).flush();
        if (!out) {
            return Status(ErrorCode::LogWriteFailed, "Error writing log message to console.");
        }
        return Status::OK();
    }

private:
    std::unique_ptr<Encoder<Event>> _encoder;
};

}  // namespace telvo::logger
