// The permission bits of a file (the owner, group and others' read, write
// and execute bits of its status), for callers that must refuse a secret
// that others can read, and the making of directories that only their owner
// may enter. Stateless; safe from any thread.
#pragma once

#include <string>

namespace telvo::platform {

// Group and others' read and write bits.
constexpr unsigned kGroupOrOthersReadWrite = 0066;

// 0 and *permissions set to the file's nine permission bits, or the system
// error number of the failed status query.
int filePermissions(const std::string& path, unsigned* permissions);

// The owner's read, write and search bits.
constexpr unsigned kOwnerOnlyDirectory = 0700;

// Makes directory and every missing directory above it, each new one with
// the owner's bits alone (kOwnerOnlyDirectory) from its creation on;
// directories that exist are left as they are. 0, or the system error
// number of the first step that failed (ENOTDIR when a name on the way is
// not a directory).
int createOwnerOnlyDirectories(const std::string& directory);

}  // namespace telvo::platform
