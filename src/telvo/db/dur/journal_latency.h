// Helpers of the journal latency test: the device number of a path, which
// tells whether the journal and the data share a volume. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace telvo {

// The device number that the file system reports for path; user assertion
// 13646 "stat() failed for file: " + path + " " + the system error text
// when the path cannot be examined.
std::uint64_t pathDeviceNumber(const std::string& path);

}  // namespace telvo
