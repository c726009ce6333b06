// Console: the program's standard output as a log sink. A Console object holds
// the process-wide console lock for as long as it lives, so that the lines of
// different threads never mix, and gives the stream to write to.
//
// The lock and the stream are created on first use and never destroyed, so
// lines logged during static construction or destruction still reach the
// console. The lock is not recursive: nothing that logs may run while a
// Console object is alive on the same thread.
#pragma once

#include <iosfwd>
#include <mutex>

namespace telvo::logger {

class Console {
public:
    Console();
    ~Console() = default;

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // UTF-8 bytes written here reach standard output unchanged.
    std::ostream& out();

private:
    std::lock_guard<std::mutex> _lock;
};

}  // namespace telvo::logger
