#include "telvo/logger/console.h"

#include <ostream>

#include "telvo/logger/console_stream_buffer.h"
#include "telvo/platform/file_descriptor_output.h"

namespace telvo::logger {

namespace {

// Both live for the rest of the process: static destructors at exit may
// still log.
std::mutex& consoleMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::ostream& consoleStream() {
    static std::ostream* const stream =
        new std::ostream(new ConsoleStreamBuffer(platform::kStandardOutputDescriptor));
    return *stream;
}

}  // namespace

Console::Console() : _lock(consoleMutex()) {}

std::ostream& Console::out() {
    return consoleStream();
}

}  // namespace telvo::logger
