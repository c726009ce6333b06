// Files by descriptor: opening, positioned reads and writes that never stop
// half way, flushing to the device, growth by real allocation, atomic
// renames and the directory flushes that make creations and renames
// durable.
//
// Every function returns 0 or a system error number (never the thread's
// errno, which later calls may overwrite), so callers can compose their own
// messages. Descriptors are owned by the caller and closed with closeFile.
// A descriptor may be used from several threads; positioned reads and
// writes do not share a file offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvo::platform {

enum class FileOpenMode {
    kReadOnly,   // read access; a missing file is created empty
    kWriteOnly,  // write access; a missing file is created empty
    kReadWrite,  // read and write access; a missing file is created empty
};

// Opens (or creates, with owner read and write permission) a file. The name
// is used as it is: a name too long for the file system fails with
// ENAMETOOLONG, it is never shortened.
int openFile(const std::string& path, FileOpenMode mode, int* fd);

// Opens like openFile with O_DIRECT, so writes bypass the page cache; the
// caller's buffers, offsets and lengths must then be aligned to the page
// size. When the file system refuses O_DIRECT (tmpfs, some network file
// systems) the file is opened for ordinary buffered writes and *direct is
// false: the caller must then make each write durable with syncFileData.
int openFileUnbuffered(const std::string& path, FileOpenMode mode, int* fd, bool* direct);

int closeFile(int fd);

int fileLength(int fd, std::uint64_t* length);

// Reads up to `count` bytes at `offset`, retrying after partial transfers
// and interruptions; *transferred tells how many were read, fewer than
// `count` only when the end of the file came first.
int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t count, std::size_t* transferred);

// Writes all `count` bytes at `offset`, retrying after partial transfers
// and interruptions. A device that accepts no more bytes (a full disk)
// fails with its error, ENOSPC when it gave none. *transferred (when not
// null) tells how many bytes were written before a failure.
int writeAt(int fd,
            std::uint64_t offset,
            const void* data,
            std::size_t count,
            std::size_t* transferred = nullptr);

// Flushes data and metadata (fsync) or the data and what is needed to read
// it back (fdatasync).
int syncFile(int fd);
int syncFileData(int fd);

// Sets the file's length; bytes beyond it are discarded.
int truncateFile(int fd, std::uint64_t length);

// Makes the file at least offset + length bytes long with every block
// really allocated (posix_fallocate), so that a write through a mapping
// can never find a hole on a full disk. ENOSPC when the disk is full.
int allocateFileSpace(int fd, std::uint64_t offset, std::uint64_t length);

// Renames atomically, replacing `to` when it exists.
int renameFile(const std::string& from, const std::string& to);

// Flushes a directory's entries, so that files created in it or renamed
// into it are still there after a crash.
int syncDirectory(const std::string& directory);

// Told, on the calling thread, of every syncDirectory: the directory as it
// was given and the result. None (the default) is told nothing. For tests
// that check which directories a component makes durable; installed and
// removed while no other thread syncs directories.
using DirectorySyncObserver = void (*)(const std::string& directory, int error);
void setDirectorySyncObserver(DirectorySyncObserver observer);

// Free bytes available to an unprivileged user on the file system that
// holds `path`.
int freeSpaceOf(const std::string& path, std::int64_t* freeBytes);

}  // namespace telvo::platform
