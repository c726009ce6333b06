// Encoder: turns one log event into text on a stream. Encoders hold no state
// of their own, so one encoder may encode on many threads at once.
#pragma once

#include <iosfwd>

namespace telvo::logger {

template <typename Event>
class Encoder {
public:
    virtual ~Encoder() = default;

    // Writes the event's text; stream errors are left in the stream's state
    // for the caller to inspect.
    virtual std::ostream& encode(const Event& event, std::ostream& stream) = 0;
};

}  // namespace telvo::logger
