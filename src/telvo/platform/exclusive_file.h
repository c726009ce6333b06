// Creating a file that must not exist yet: temporary files in a directory
// that others may write to, where a name planted in advance (a file, or a
// symbolic link to someone else's file) must never be opened in its place.
// Stateless; safe from any thread.
#pragma once

#include <string>

namespace telvo::platform {

// Creates path for writing only, readable and writable by its owner alone,
// and sets *fd to its descriptor (the caller closes it with closeFile).
// Returns 0 or the system error number: EEXIST when anything already has
// the name, a symbolic link included, which is left as it was.
int createExclusiveFile(const std::string& path, int* fd);

}  // namespace telvo::platform
