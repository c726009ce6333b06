// Database: one open database of the data directory: its name and path, its
// namespace file, its data files, its profiling level, and the cache of
// Collection objects built on demand from the namespace file's entries. It
// is where database names are validated and collections are found,
// created, dropped and renamed.
//
// Only the DatabaseHolder constructs databases, and only closeDatabase
// (under the global write lock) deletes one. The database owns its
// collections and files. Callers hold the database lock that an operation
// needs: its write lock for changes, at least its read lock for lookups;
// the collection cache has its own mutex, a leaf (the collections found last
// are read without it). The record counters are atomics touched by any thread
// that reads records.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/recent_names.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class Collection;

// New plain collections use power-of-2 record sizes; the server parameter
// "newCollectionsUsePowerOf2Sizes".
extern bool newCollectionsUsePowerOf2Sizes;

class Database {
public:
    static constexpr int kMagic = 781231;
    // The longest accepted database name, in bytes.
    static constexpr int kMaxNameLength = 63;

    // Opens the database: validates the name (UserException 10028), refuses
    // a name that differs from an existing database's only in letter case
    // (13297) and, for an existing database, opens its namespace file and
    // data files (16966). newDb tells that the namespace file did not exist;
    // a new database gets no files until its first write.
    Database(const char* name, bool& newDb, const std::string& path);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Closes the open database of that name in the current context and
    // deletes it; the global write lock is held.
    static void closeDatabase(const std::string& name, const std::string& path);

    const std::string& name() const {
        return _name;
    }
    const std::string& path() const {
        return _path;
    }
    bool isOk() const {
        return _magic == kMagic;
    }
    int getProfilingLevel() const {
        return _profile;
    }
    const std::string& profileName() const {
        return _profileName;
    }
    const std::string& namespacesName() const {
        return _namespacesName;
    }
    const std::string& indexesName() const {
        return _indexesName;
    }
    const std::string& extentFreelistName() const {
        return _extentFreelistName;
    }
    NamespaceIndex& namespaceIndex() {
        return _namespaceIndex;
    }
    ExtentManager& getExtentManager() {
        return _extentManager;
    }
    RecordCounters& recordStats() {
        return _recordStats;
    }

    // The cached collection, built on first use; null when the namespace has
    // no entry in the namespace file.
    Collection* getCollection(StringData ns);
    // getCollection, else a new plain collection with the default space.
    Collection* getOrCreateCollection(StringData ns);

    // Creates a collection with its catalog entry, first extent and _id
    // index. The namespace must not exist yet. A namespace without a
    // collection part is refused before anything is written.
    Collection* createCollection(StringData ns,
                                 bool capped = false,
                                 const BSONObj* options = nullptr,
                                 bool allocateDefaultSpace = true);

    // Drops the collection with its indexes, extents and catalog entries;
    // OK when there is no such collection. System collections are refused
    // (the profile collection only while profiling is on), and so is a
    // collection with a background operation running (UserException 12587).
    // A refused drop, or one whose index drop fails, leaves the collection
    // in place.
    Status dropCollection(StringData ns);

    // Moves fromNS to toNS within this database with every index namespace
    // and index spec; without stayTemp a "temp" creation option is dropped.
    // BadValue when fromNS is missing or toNS exists, before anything moves.
    Status renameCollection(StringData fromNS, StringData toNS, bool stayTemp);

    // Drops every collection whose catalog options say "temp". The caller
    // holds the database's write lock.
    void clearTmpCollections();

    // Levels 0, 1 and 2; false with errmsg otherwise.
    bool setProfilingLevel(int newLevel, std::string& errmsg);

    // BadValue for an empty name, one of 64 bytes or more, one with a '.' or
    // a space, or a reserved device name.
    static Status validateDBName(StringData dbname);

    // A database of the data directory or one open under any path whose name
    // equals name ignoring letter case but not exactly; empty when none. With
    // duplicates, every such name goes there and the smallest is returned.
    static std::string duplicateUncasedName(bool inHolderLock,
                                            const std::string& name,
                                            const std::string& path,
                                            std::set<std::string>* duplicates = nullptr);

    // Opens (for a new database, creates) the namespace file and the free
    // list of extents; every path that writes calls it first.
    void _initForWrites();

    // Forgets the cached collection object of ns.
    void _clearCollectionCache(StringData ns);

    // Removes a namespace: its catalog entries, its extents (to the free
    // list) and its namespace-file entry. NamespaceNotFound when it has none.
    Status _dropNS(StringData ns);

private:
    // An index build records its index namespace in the catalog.
    friend class IndexBuildBlock;

    ~Database();

    void openAllFiles();
    void checkDuplicateUncasedNames(bool inHolderLock) const;
    void _initExtentFreeList();
    void _clearCollectionCache_inlock(StringData ns);
    // getCollection past the collection found last, under _collectionLock.
    [[gnu::noinline]] Collection* _getCollectionUnder(StringData ns);
    void _addNamespaceToCatalog(StringData ns, const BSONObj* options);
    void _abandonCreatedCollection(StringData ns);
    // Moves one namespace-file entry and its catalog entry.
    Status _renameSingleNamespace(StringData fromNS, StringData toNS, bool stayTemps);
    // Renames one index of a collection just moved to toNS.
    Status _renameIndexSpec(const BSONObj& oldSpec, NamespaceDetails* details, StringData fromNS, StringData toNS);

    const std::string _name;
    const std::string _path;
    NamespaceIndex _namespaceIndex;
    ExtentManager _extentManager;
    const std::string _profileName;
    const std::string _namespacesName;
    const std::string _indexesName;
    const std::string _extentFreelistName;
    RecordCounters _recordStats;
    int _profile;
    int _magic;

    // Looked up by the caller's namespace text as it is: every write of a
    // statement asks, and a name past the short-string size would otherwise
    // be copied to the heap for each question.
    struct NamespaceHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view ns) const {
            return std::hash<std::string_view>()(ns);
        }
    };
    mutex _collectionLock{"Database::_collectionLock"};
    // The collections getCollection found last, one for each value of the
    // low bits of a name's last byte, asked first and without the mutex, by
    // the collection's own name: runs of lookups of a few names, which
    // writers on several threads interleave, are the common case. A slot is
    // only where a lookup looks first; the name decides a hit. Published
    // under _collectionLock by a lookup that found it; every slot is emptied
    // under it before a collection object is deleted, which happens under
    // the database's write lock and so while no lookup runs.
    static constexpr std::size_t kLastFoundSlots = 8;
    static std::size_t lastFoundSlot(StringData ns) {
        return ns.empty() ? 0 : static_cast<unsigned char>(ns[ns.size() - 1]) % kLastFoundSlots;
    }
    void forgetLastFound();
    std::atomic<Collection*> _lastFound[kLastFoundSlots] = {};
    std::unordered_map<std::string, Collection*, NamespaceHash, std::equal_to<>> _collections;
    // The entries getCollection found last, asked first: the statements of a
    // batch, a run of finds, and the oplog entries of a batch over a few
    // collections name the same collections again and again. A remembered
    // object stays while its entry does (the map's nodes do not move); an
    // erased entry is forgotten first. Under _collectionLock.
    static constexpr unsigned kRecentCollections = 16;
    RecentNames<Collection, kRecentCollections> _recentCollections;
};

// Returns when the namespace is normal (no '$', or exactly "local.oplog.rs"
// or "local.oplog.$main"); otherwise message assertion 17320 naming the
// caller.
void massertNamespaceNotIndex(StringData ns, StringData caller);

// No '$', or exactly "local.oplog.rs" or "local.oplog.$main".
bool isNormalNamespace(StringData ns);

}  // namespace telvo
