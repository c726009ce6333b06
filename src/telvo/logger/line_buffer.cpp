#include "telvo/logger/line_buffer.h"

#include <string>

#include "telvo/foundation/thread_owned_slot.h"

namespace telvo::logger {

struct LineBuffer::State {
    // Appends every byte written to a string, which keeps its capacity from one
    // line to the next.
    class StringAppendBuffer final : public std::streambuf {
    public:
        std::string bytes;

    protected:
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof()))
                return traits_type::not_eof(c);
            bytes.push_back(traits_type::to_char_type(c));
            return c;
        }

        std::streamsize xsputn(const char* s, std::streamsize n) override {
            bytes.append(s, static_cast<std::size_t>(n));
            return n;
        }
    };

    StringAppendBuffer buffer;
    std::ostream stream{&buffer};

    // A thread keeps no more than this of its longest line's buffer.
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    // Empty, good, and formatted as a new stream is.
    void reset() {
        if (buffer.bytes.capacity() > kKeptCapacity)
            std::string().swap(buffer.bytes);
        buffer.bytes.clear();
        stream.clear();
        stream.flags(std::ios_base::dec | std::ios_base::skipws);
        stream.width(0);
        stream.precision(6);
        stream.fill(' ');
    }
};

namespace {

struct LineBufferTag {};
using LineBufferSlot = ThreadOwnedSlot<LineBuffer::State, LineBufferTag>;

}  // namespace

LineBuffer::LineBuffer() : _state(LineBufferSlot::release()) {
    if (!_state)
        _state = std::make_unique<State>();
}

LineBuffer::~LineBuffer() {
    _state->reset();
    // When the thread holds a stream again (an inner line's, given back
    // first), this one goes.
    if (!LineBufferSlot::get())
        LineBufferSlot::reset(std::move(_state));
}

std::ostream& LineBuffer::stream() {
    return _state->stream;
}

StringData LineBuffer::text() const {
    return StringData(_state->buffer.bytes.data(), _state->buffer.bytes.size());
}

}  // namespace telvo::logger
