/*
 * Reads a file's permission bits and builds chains of owner-only directories. Creation recurses to
 * the parent first: for "a/b/c" with just "a" present, it makes "a/b" and then "a/b/c".
 */
#include "telvo/platform/file_permissions.h"

#include <cerrno>
#include <sys/stat.h>

#include <filesystem>

namespace telvo::platform {

int filePermissions(const std::string& path, unsigned* permissions) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return errno;
    *permissions = static_cast<unsigned>(status.st_mode) & 0777u;
    return 0;
}

int createOwnerOnlyDirectories(const std::string& directory) {
    struct stat status;
    if (directory.empty())
        return ENOENT;
    if (::stat(directory.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    const std::filesystem::path path(directory);
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        if (const int err = createOwnerOnlyDirectories(parent.string()))
            return err;
    // The process's file-creation mask may only take bits away from 0700.
    if (::mkdir(directory.c_str(), kOwnerOnlyDirectory) != 0 && errno != EEXIST)
        return errno;
    // EEXIST says only that the name is taken, so the type is checked again. Another process may
    // have won the race, or "a/b/" may have been made by the recursion as "a/b".
    if (::stat(directory.c_str(), &status) != 0)
        return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

}  // namespace telvo::platform
