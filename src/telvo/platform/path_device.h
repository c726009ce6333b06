// The device (file system) that holds a path, for telling whether two paths
// live on one volume. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace telvo::platform {

// Stores the device number of the file system that holds path. Returns 0 or
// the system error number.
int pathDevice(const std::string& path, std::uint64_t* device);

}  // namespace telvo::platform
