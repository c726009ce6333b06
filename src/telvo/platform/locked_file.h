// A file held under an exclusive lock for as long as its descriptor stays
// open: the data directory's lock file. On this platform opening a file
// excludes nobody, so the descriptor also carries a non-blocking exclusive
// flock(); a second process (or a second open in this one) that tries the
// same is refused at once. The lock goes when the descriptor is closed or
// the process ends, however it ends.
//
// Functions return 0 or a system error number. The descriptor belongs to
// the caller; close it with closeFile (file_io.h).
#pragma once

#include <cstddef>
#include <string>

namespace telvo::platform {

// Opens (creating it with permissions 0644 when missing) the file for reading
// and writing and takes its exclusive lock. EWOULDBLOCK when another open
// file holds the lock; nothing stays open on failure.
int openLockedFile(const std::string& path, int* fd);

// Writes the bytes at the descriptor's current position in one call and
// tells how many were written.
int writeAtCurrentPosition(int fd, const void* data, std::size_t count, std::size_t* written);

}  // namespace telvo::platform
