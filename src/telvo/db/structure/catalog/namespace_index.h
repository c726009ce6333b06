// NamespaceIndex: a database's namespace file "<db>.ns" (in the database's
// own directory with directoryperdb) and the hash table in it, which maps
// every collection, index namespace, free-extent list and extra block of
// index slots to its 496-byte value. The database owns one: it opens the
// file when the database exists; the first add_ns of a new database creates
// it.
//
// The index owns its mapped file and table. Changes (add_ns, kill_ns, the
// file's creation) need the database's write lock, which they check; reads
// need at least its read lock. Nothing here locks.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace.h"
#include "telvo/db/structure/catalog/namespace_hash_table.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class NamespaceDetails;

class NamespaceIndex {
public:
    class ListingCursor;
    NamespaceIndex(const std::string& dir, const std::string& database);

    NamespaceIndex(const NamespaceIndex&) = delete;
    NamespaceIndex& operator=(const NamespaceIndex&) = delete;

    // True when the namespace file does not exist: the database is new.
    bool nsFileMissing() const;

    // Opens or creates the file unless it is open. A file whose length is
    // not a multiple of 1 MB is user assertion 10079; a file that can be
    // neither opened nor created ends the process (exit code 45).
    void init() {
        if (!_ht)
            _init();
    }

    // Adds a fresh entry, or a copy of details, under ns (overwriting an
    // existing one). Message assertion 17315 without a '.'; user assertion
    // 10081 when the table has no room.
    void add_ns(StringData ns, const DiskLoc& loc, bool capped);
    void add_ns(StringData ns, const NamespaceDetails* details);

    // The entry of ns, or null when it is absent or the file is not open.
    // A capped entry of the older layout is converted only for a caller
    // that holds the database's write lock; readers get it as it is, which
    // its readers understand (NamespaceDetails::isOldCappedLayout).
    NamespaceDetails* details(StringData ns);
    NamespaceDetails* details(const Namespace& ns);

    // details(ns) through keys, the copy a listing made under the hold of
    // the database's read lock that the caller still has (the lock keeps
    // the file as it is): the same entry, reading no node but its own.
    NamespaceDetails* details(StringData ns, const NamespaceKeys& keys);
    // details(ns, keys) for ns, the name at position listed of the listing
    // that made keys: the entry of the node the listing stood on when the
    // lookup would stop there (NamespaceHashTable::lookupStopsAt), without
    // probing for it; otherwise the lookup's entry or refusal.
    NamespaceDetails* listedDetails(StringData ns, std::size_t listed, const NamespaceKeys& keys);
    // details(parentNs + ".$" + indexName, keys), the entry of an index
    // namespace, its name put together without an allocation: the same
    // entry, or the same refusal of the name.
    NamespaceDetails* indexDetails(StringData parentNs, StringData indexName, const NamespaceKeys& keys);

    // Whether the index slots of details, the entry of ns, can be read: the
    // counts of ready indexes and of builds in progress are not negative and
    // add up to at most 64, and each extra block the slots need is the value
    // stored in this file under the block's own name. The failure's reason
    // names the namespace and this file; no slot is read.
    Status checkIndexSlots(StringData ns, const NamespaceDetails& details);

    // Removes ns and, for a name of at most 120 bytes, its extra blocks.
    void kill_ns(StringData ns);

    // Appends the collections in node order: names without '$', and
    // "local.oplog.$main". Only collections can be listed. A used node whose
    // name is not a namespace of this database (unterminated, empty, or
    // with an empty or foreign database part or an empty collection part)
    // is corrupt: user assertion kCorruptEntryCode naming this file and the
    // node's offset. With keys, the hash and name of every node are copied
    // there for details(ns, keys), once every node is listed, with the node
    // of each name this call appended, for listedDetails.
    void getNamespaces(std::list<std::string>& tofill,
                       bool onlyCollections = true,
                       NamespaceKeys* keys = nullptr) const;
    void getNamespaces(std::vector<std::string>& tofill,
                       bool onlyCollections = true,
                       NamespaceKeys* keys = nullptr) const;

    // The collections as getNamespaces lists them, and the copy of the keys
    // made by that listing for the lookups that follow it under the same
    // hold of the read lock: a copy of the nodes only when the table is
    // dense enough that lookups through it beat reading the table itself.
    struct Listing {
        std::vector<std::string> names;
        NamespaceKeys keys{NamespaceKeys::NodeCopy::kWhenDense};
    };
    Listing listCollections() const;

    static constexpr int kCorruptEntryCode = 17551;

    // Whether any node of the file is used under a name other than besides
    // (when given), whatever the name: false for the file of a database
    // that never had a collection, and, besides its free list
    // "<db>.$freelist", for one whose first collection was never made.
    bool hasEntries(StringData besides = StringData()) const;

    // getNamespaces and hasEntries read the nodes through the view. A file
    // shorter than its mapped length, or whose length cannot be learnt, is
    // user assertion kUnreadableFileCode naming the file and the offset at
    // which it ends.
    static constexpr int kUnreadableFileCode = 17552;

    bool allocated() const {
        return _ht != nullptr;
    }
    // The path of the namespace file.
    std::string path() const;
    unsigned long long fileLength() const {
        return _f.length();
    }

private:
    // Asks for the bytes that listedDetails(ns, listed, keys) and a check
    // of that entry's indexes read (NamespaceHashTable::prefetchNode): a
    // hint, which changes nothing.
    void prefetchListed(std::size_t listed, const NamespaceKeys& keys) const {
        if (_ht)
            _ht->prefetchNode(keys.listedNode(listed), keys);
    }
    // The location of the first index spec of the entry that the node of
    // the name at position listed of keys' listing holds, read as the node
    // holds it, without a lookup and before its slots are checked: for a
    // hint, never for a read (a null location when that entry has no ready
    // index or there is no such node).
    DiskLoc listedFirstSpecHint(std::size_t listed, const NamespaceKeys& keys) const;

    // Calls visit(name, nodeOffset) for the used nodes in node order: the
    // node's name as iterAll passes it and its byte offset in the file;
    // false ends the walk. keys as iterAll's.
    template <typename Visit>
    void forEachUsedNode(Visit visit, NamespaceKeys* keys = nullptr) const;
    // getNamespaces into either kind of list.
    template <typename Names>
    void appendCollections(Names& tofill, NamespaceKeys* keys) const;

    // details, converted to the current capped layout when the caller holds
    // the database's write lock.
    NamespaceDetails* migratedForWriter(NamespaceDetails* details) const;

    void _init();
    void maybeMkdir() const;

    DurableMappedFile _f;
    std::unique_ptr<NamespaceHashTable> _ht;
    const std::string _dir;
    const std::string _database;
};

// A walk over the entries of a listing of index's collections (names, as
// getNamespaces listed them, and the keys it copied, or none), in order,
// that reads ahead as it goes, as a table's iterator reads its next block:
// arriving at an entry it asks for the node of the entry two names on and,
// through records when given (the database's extent manager), for the
// first index spec of the next entry, so that they have arrived when the
// caller, having worked on this entry, moves on. The hints change nothing.
// The cursor refers to index, names, keys and records, which outlive it;
// it is walked on one thread under the hold of the database's read lock
// that the listing was made under.
class NamespaceIndex::ListingCursor {
public:
    ListingCursor(NamespaceIndex& index,
                  const std::vector<std::string>& names,
                  const NamespaceKeys& keys,
                  const ExtentManager* records)
        : _index(index), _names(names), _keys(keys), _records(records) {
        readAhead();
    }

    bool atEnd() const {
        return _at >= _names.size();
    }
    // The listed name at the cursor.
    const std::string& name() const {
        return _names[_at];
    }
    // The entry at the cursor (listedDetails): null when the name cannot be
    // found in the file.
    NamespaceDetails* details() const {
        return _index.listedDetails(_names[_at], _at, _keys);
    }
    void next() {
        ++_at;
        readAhead();
    }

private:
    // The entry two names on arrives while this one is worked on. The lookup
    // of an index's namespace is not asked for ahead: that would join and
    // hash its name a second time, while the copy's hashes it probes stay in
    // the cache between lookups. The next entry has arrived by now: so may
    // the first of its index specs.
    void readAhead() const {
        _index.prefetchListed(_at + 2, _keys);
        if (_records)
            _records->prefetchRecord(_index.listedFirstSpecHint(_at + 1, _keys));
    }

    NamespaceIndex& _index;
    const std::vector<std::string>& _names;
    const NamespaceKeys& _keys;
    const ExtentManager* const _records;
    std::size_t _at = 0;
};

}  // namespace telvo
