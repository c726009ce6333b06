/*
 * Gathers characters in a fixed array and passes them to a descriptor when it fills, on flush and
 * at destruction, each time through writePending.
 */
#include "telvo/logger/console_stream_buffer.h"

#include "telvo/platform/file_descriptor_output.h"

namespace telvo::logger {

ConsoleStreamBuffer::ConsoleStreamBuffer(int descriptor) : _descriptor(descriptor) {
    setp(_buffer, _buffer + kBufferBytes - 1);
}

ConsoleStreamBuffer::~ConsoleStreamBuffer() {
    writePending();
}

bool ConsoleStreamBuffer::writePending() {
    std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    setp(_buffer, _buffer + kBufferBytes - 1);
    return platform::writeAllToDescriptor(_descriptor, _buffer, pending) == 0;
}

// With 1023 characters pending, the 1024th arrives here, takes the spare last byte, and all 1024
// go out together.
ConsoleStreamBuffer::int_type ConsoleStreamBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return writePending() ? c : traits_type::eof();
}

int ConsoleStreamBuffer::sync() {
    return writePending() ? 0 : -1;
}

}  // namespace telvo::logger
