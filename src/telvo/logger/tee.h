// Tee: an extra receiver of finished log lines, streamed into one statement
// (`log() << ramLog << ...`) so that the line also lands there. Each tee
// serialises its own writes; statements on many threads may write at once.
#pragma once

#include <string>

namespace telvo::logger {

class Tee {
public:
    virtual ~Tee() = default;

    // One complete details line, including its final newline.
    virtual void write(const std::string& line) = 0;
};

}  // namespace telvo::logger
