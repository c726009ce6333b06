// Unbuffered output of bytes to an open file descriptor, such as standard
// output or standard error. Safe from any thread; callers that need whole
// lines kept together hold their own lock around the call.
#pragma once

#include <cstddef>

namespace telvo::platform {

constexpr int kStandardOutputDescriptor = 1;
constexpr int kStandardErrorDescriptor = 2;

// Writes all size bytes, continuing after partial writes and interrupted
// calls. Returns 0 when every byte was written, else the system's error
// number of the write that failed (some bytes may already be out).
int writeAllToDescriptor(int descriptor, const char* data, std::size_t size);

}  // namespace telvo::platform
