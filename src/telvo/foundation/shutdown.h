// Orderly shutdown of the process: whether it has begun. The whole library
// polls inShutdown to stop its loops; it is read without a lock from any
// thread.
//
// exitCallCount counts the calls of the orderly exit routine; it is 0 while
// the process runs and only ever grows. The exit routine increments it
// (atomically, under its own mutex) before anything else, which is the
// moment shutdown begins for every thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace telvo {

extern std::atomic<std::uint32_t> exitCallCount;

// True once any thread has begun the orderly exit of the process.
inline bool inShutdown() {
    return exitCallCount.load(std::memory_order_relaxed) != 0;
}

}  // namespace telvo
