// LineBuffer: the stream one log line is encoded into before it goes out
// whole. Each thread keeps one such stream with its buffer and lends it to
// the line it encodes, so that a line costs neither the construction of a
// string stream nor a fresh buffer; a line encoded while the thread's stream
// is lent out (one logged from inside another's encoding) gets a stream of
// its own.
//
// The stream starts each line empty, in a good state and with the
// formatting of a newly made stream, whatever the previous line left on it.
// A LineBuffer belongs to the thread that made it and lives for one line.
#pragma once

#include <memory>
#include <ostream>

#include "telvo/foundation/string_data.h"

namespace telvo::logger {

class LineBuffer {
public:
    LineBuffer();
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::ostream& stream();

    // The bytes written to stream() so far; valid until the next write or
    // the end of this object.
    StringData text() const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

}  // namespace telvo::logger
