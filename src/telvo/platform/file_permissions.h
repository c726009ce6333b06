// The permission bits of a file (the owner, group and others' read, write
// and execute bits of its status), for callers that must refuse a secret
// that others can read. Stateless; safe from any thread.
#pragma once

#include <string>

namespace telvo::platform {

// Group and others' read and write bits.
constexpr unsigned kGroupOrOthersReadWrite = 0066;

// 0 and *permissions set to the file's nine permission bits, or the system
// error number of the failed status query.
int filePermissions(const std::string& path, unsigned* permissions);

}  // namespace telvo::platform
