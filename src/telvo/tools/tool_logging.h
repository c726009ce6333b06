// The tools' own output. A tool does not write its messages to the library's
// global log but to three named log domains: "toolErrorOutput" (errors,
// always shown, plain lines on standard error), "toolNonErrorOutput"
// (informational lines, plain, on standard output) and
// "toolNonErrorDecoratedOutput" (lines that start with the date, on
// standard output). With the quiet option the two non-error domains get no
// appender and drop everything. The library's global log goes to standard
// error, dated; with quiet only its events of severity Error and Severe.
//
// The start-up initializer "ToolLogRedirection" attaches the appenders once
// every option is stored; nothing may be written through the three streams
// before it has run. Afterwards any thread may write: standard-error lines
// are kept whole by errorConsoleMutex, standard-output lines by the lock of
// logger::Console.
#pragma once

#include <iosfwd>
#include <mutex>

#include "telvo/logger/logstream_builder.h"

namespace telvo {

// One message on the domain, delivered whole when the builder ends. The
// builders carry no thread name and the severity Log, so an error or
// informational line is exactly its text, and a decorated line exactly the
// date, a blank and its text.
LogstreamBuilder toolErrorLog();
LogstreamBuilder toolInfoLog();
LogstreamBuilder toolDecoratedLog();

// Serializes the encoding and flushing of one event on standard error;
// distinct from the lock of logger::Console, so the two consoles never wait
// for each other. Made during static construction; null when that failed.
extern std::mutex* const errorConsoleMutex;

// The console type of the appenders that write to standard error: holds
// errorConsoleMutex (when it exists) while it lives.
class ErrorConsole {
public:
    ErrorConsole();
    ~ErrorConsole();

    ErrorConsole(const ErrorConsole&) = delete;
    ErrorConsole& operator=(const ErrorConsole&) = delete;

    std::ostream& out();
};

}  // namespace telvo
