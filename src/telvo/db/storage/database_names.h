// The databases of a data directory, found by their namespace files: with
// one directory per database, each subdirectory "<name>" that holds
// "<name>.ns"; otherwise each file "<name>.ns". The upgrade check walks
// every database through this list.
//
// Opening a database lists its directory too (to refuse a name that differs
// from another only in letter case), so a walk that opens every database
// would list the directory once per database. A DatabaseNamesWalk lets the
// walk's listings share one: while it lasts, the listings of its directory
// are answered from the last one made, which is made again whenever the
// directory may have changed since.
//
// Reads the directory and the storage settings only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/platform/directory_stamp.h"

namespace telvo {

// Appends the bare database names found in the directory, in the directory
// listing's order (no sorting, no de-duplication). A directory that cannot be
// listed throws std::filesystem::filesystem_error.
void collectDatabaseNames(std::vector<std::string>& names, const std::string& directory);
// The same for the data directory of the storage settings.
void collectDatabaseNames(std::vector<std::string>& names);

// Whether a listing made after the directory's stamp was read, with the
// wall clock at `now` (nanoseconds since 1970) just before, can be kept:
// whether any later change of the directory leaves times other than the
// stamp's.
bool databaseNamesListingSettled(const platform::DirectoryStamp& stamp, std::int64_t now);

// While a walk lasts, collectDatabaseNames for exactly its directory, in the
// layout of one namespace file per database, appends the names of a kept
// listing instead of listing again. The listing is kept with the stamp of
// the directory read just before it, and answers as long as the directory's
// stamp is still that one; it is not kept when the stamp could not be read,
// or when the directory last changed so shortly before it was listed that a
// change following the listing could leave the same times behind (the file
// system takes times from this machine's clock, to its tick or to whole
// seconds). So every answer, names, order and errors, is the one a fresh
// listing would give.
// With one directory per database a name depends on a file inside a
// subdirectory, whose changes its parent's stamp does not show, so every
// listing of the walk is made afresh.
//
// One walk exists at a time; it is made and ended on one thread, and any
// thread may list while it lasts.
class DatabaseNamesWalk {
public:
    // The wall clock in nanoseconds since 1970; tests pass their own.
    using WallClock = std::int64_t (*)();

    explicit DatabaseNamesWalk(std::string directory, WallClock clock = nullptr);
    ~DatabaseNamesWalk();

    DatabaseNamesWalk(const DatabaseNamesWalk&) = delete;
    DatabaseNamesWalk& operator=(const DatabaseNamesWalk&) = delete;

    // How many times the walk has listed its directory.
    int listings() const;

private:
    friend void collectDatabaseNames(std::vector<std::string>& names, const std::string& directory);

    // Appends the names of the directory, from the kept listing or a new
    // one. The caller holds the walks' mutex.
    void appendNames(std::vector<std::string>& names);

    const std::string _directory;
    const WallClock _clock;
    bool _kept = false;
    platform::DirectoryStamp _keptStamp;
    std::vector<std::string> _keptNames;
    int _listings = 0;
};

}  // namespace telvo
