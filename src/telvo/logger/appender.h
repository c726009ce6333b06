// Appender: a sink of log events (the console, a ring of recent lines, a log
// file). Each appender serialises its own output, so append may be called on
// many threads at once.
#pragma once

#include "telvo/foundation/status.h"

namespace telvo::logger {

template <typename Event>
class Appender {
public:
    virtual ~Appender() = default;

    // Delivers one event; a sink that could not take it says why.
    virtual Status append(const Event& event) = 0;
};

}  // namespace telvo::logger
