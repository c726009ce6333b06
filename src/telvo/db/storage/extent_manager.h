// ExtentManager: the data files of one open database, "<db>.0", "<db>.1"
// and so on, and the translation of a DiskLoc into a pointer into their
// private views. The database owns one; it opens the existing files when
// the database opens and creates new files, under the database's write
// lock, as the database grows. It has no lock of its own: changes happen
// under the database's write lock, navigation under at least its read lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"

namespace telvo {

class Extent;
class NamespaceDetails;
class Record;

class ExtentManager {
public:
    ExtentManager(const std::string& dbname, const std::string& path, bool directoryPerDB);
    // Closes every data file.
    ~ExtentManager();

    ExtentManager(const ExtentManager&) = delete;
    ExtentManager& operator=(const ExtentManager&) = delete;

    // Opens the consecutive initialized files 0, 1, 2 ... found on disk; the
    // status of a file that exists but cannot be opened.
    Status init();

    // The path of data file n.
    std::string fileName(int n) const;

    // Data file n, opening or creating it (at least sizeNeeded bytes for
    // extents, and never smaller than file n - 1); with preallocateOnly only
    // asks for its preallocation and answers null. Creating a file needs
    // this database's write lock.
    DataFile* getFile(int n, int sizeNeeded = 0, bool preallocateOnly = false);

    int numFiles() const {
        return static_cast<int>(_files.size());
    }

    void flushFiles(bool sync);

    // Closes and forgets every data file.
    void reset();

    // Installs the database's free list of extents (the entry of
    // "<db>.$freelist"); a later call must install the same entry.
    void initFreeList(NamespaceDetails* freeListDetails);
    bool hasFreeList() const {
        return _freeListDetails != nullptr;
    }

    // The record at loc. An offset inside the header or beyond the file is
    // user assertion 13440.
    Record* recordFor(const DiskLoc& loc) const;
    // The extent at loc, its signature checked unless asked not to.
    Extent* getExtent(const DiskLoc& loc, bool doSanityCheck = true) const;
    // The extent that holds the record at loc.
    DiskLoc extentLocFor(const DiskLoc& loc) const;
    Extent* extentFor(const DiskLoc& loc) const;
    // The neighbouring extents of a chain, or null at its ends.
    Extent* getNextExtent(Extent* e) const;
    Extent* getPrevExtent(Extent* e) const;

    // Rounds an extent size up to a multiple of 4096, within 4096 ..
    // Extent::maxSize().
    static int quantizeExtentSize(int size);

private:
    DataFile* openFileFor(const DiskLoc& loc) const;

    const std::string _dbname;
    const std::string _path;
    const bool _directoryPerDB;
    std::vector<std::unique_ptr<DataFile>> _files;
    NamespaceDetails* _freeListDetails = nullptr;
};

// The extent manager of the calling thread's current database, through
// which DiskLoc::rec, drec, ext and obj reach their bytes. The catalog
// installs the lookup (its client context knows the current database).
// Failed assertion "c" on a thread without a client record, "database"
// where there is no current database.
using CurrentExtentManagerLookup = ExtentManager* (*)();
void setCurrentExtentManagerLookup(CurrentExtentManagerLookup lookup);
ExtentManager& currentExtentManager();

}  // namespace telvo
