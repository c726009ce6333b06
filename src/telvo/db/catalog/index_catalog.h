// IndexCatalog: a collection's indexes, the in-memory view over two on-disk
// structures: the index slots of the collection's NamespaceDetails and the
// spec documents in the database's "system.indexes" collection. It answers
// which indexes exist (ready ones and builds in progress), finds them by
// name, key pattern, prefix or type, keeps every index in step with the
// collection's documents, drops indexes, and answers whether the collection
// has an index on _id.
//
// A member of its Collection. No lock of its own: creating and dropping need
// the database write lock (asserted), document maintenance runs under the
// writer's write lock, the finders under at least the read lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Collection;
class Database;
class IndexAccessMethod;
class IndexDescriptor;
class IndexDetails;
class NamespaceDetails;
class NamespaceKeys;

class IndexCatalog {
public:
    static constexpr int kMagicConstructed = 654321;
    static constexpr int kMagicInitialized = 283711;
    static constexpr int kMagicDestroyed = 123456;
    static constexpr int kMaxNumIndexes = 64;
    static constexpr StringData kIdIndexName = "_id_";
    static constexpr int kCorruptIndexCatalogCode = 17550;

    IndexCatalog(Collection* collection, NamespaceDetails* details);
    ~IndexCatalog();

    IndexCatalog(const IndexCatalog&) = delete;
    IndexCatalog& operator=(const IndexCatalog&) = delete;

    // Builds the entries of the ready indexes from disk and keeps the specs
    // of builds an earlier run left unfinished. The slots and every spec
    // document are checked before any is used, and each ready index's entry
    // is made from a spec that an access method here can serve: a damaged
    // slot or spec, or one that cannot be served, is a failure (location
    // kCorruptIndexCatalogCode) naming the collection, the index and the
    // file, and the catalog stays uninitialised.
    Status init();

    // What findStoredIdIndex learnt of a collection's ready indexes.
    enum class StoredIdIndex {
        kPresent,     // the flag or a ready _id index: haveIdIndex holds
        kMissing,     // neither
        kOpensInFull  // the collection needs its full catalog to be checked
    };

    // Whether the collection ns, whose entry in database's namespace file
    // is details, has an index on _id, answered from the stored slots and
    // specs without building the catalog: every check init makes of a
    // collection with plain btree indexes only, with init's failure for
    // the first that fails. kOpensInFull for a capped collection, one with
    // unfinished builds or an index of another type: init has more to
    // check there. Needs the database's read lock; the index namespaces are
    // looked up through namespaceKeys, the copy that a listing of the
    // database's namespace file made under that hold of it. The specs are
    // read into specRoom, emptied first, as views of the mapped files that
    // no caller reads after the call: a caller that checks many collections
    // passes one vector to every call, so that its room is made once.
    static StatusWith<StoredIdIndex> findStoredIdIndex(Database* database,
                                                       const std::string& ns,
                                                       const NamespaceDetails& details,
                                                       const NamespaceKeys& namespaceKeys,
                                                       std::vector<BSONObj>* specRoom);

    bool ok() const {
        return _magic == kMagicInitialized;
    }
    // Fatal 17198 unless initialised.
    void checkMagic() const;

    int numIndexesTotal() const;
    int numIndexesReady() const;

    // The has-an-_id-index flag, or a ready _id index.
    bool haveIdIndex() const;
    const IndexDescriptor* findIdIndex() const;
    const IndexDescriptor* findIndexByName(StringData name, bool includeUnfinished = false) const;
    const IndexDescriptor* findIndexByKeyPattern(const BSONObj& key, bool includeUnfinished = false) const;
    // A ready index whose key pattern begins with keyPattern: the first one
    // that is not multikey, else (unless requireSingleKey) the last multikey
    // one.
    const IndexDescriptor* findIndexByPrefix(const BSONObj& keyPattern, bool requireSingleKey) const;
    void findIndexByType(const std::string& type, std::vector<const IndexDescriptor*>& matches) const;

    // Message assertion 17334 (17357 for the read-only form) when the
    // descriptor has no entry here.
    IndexAccessMethod* getIndex(const IndexDescriptor* descriptor);
    const IndexAccessMethod* getIndex(const IndexDescriptor* descriptor) const;

    bool isMultikey(const IndexDescriptor* descriptor) const;
    IndexDetails* getIndexDetails(const IndexDescriptor* descriptor) const;

    class IndexIterator {
    public:
        bool more();
        const IndexDescriptor* next();
        // The access method of the descriptor next returned last.
        IndexAccessMethod* accessMethodOfLast(const IndexDescriptor* descriptor);

    private:
        friend class IndexCatalog;
        IndexIterator(const IndexCatalog* catalog, bool includeUnfinished);
        void advance();

        const bool _includeUnfinished;
        const IndexCatalog* const _catalog;
        IndexEntryList::const_iterator _iterator;
        bool _start = true;
        IndexCatalogEntry* _prev = nullptr;
        IndexCatalogEntry* _next = nullptr;
    };

    IndexIterator getIndexIterator(bool includeUnfinished) const {
        return IndexIterator(this, includeUnfinished);
    }

    // Validates, normalises and builds one index. IndexAlreadyExists (68)
    // when an equivalent index exists. The database write lock is held.
    // mayInterrupt lets a kill of the current operation stop the build;
    // leaveDirtyOnShutdown keeps a build interrupted by shutdown on disk for
    // the next start to rebuild.
    Status createIndex(BSONObj spec, bool mayInterrupt, bool leaveDirtyOnShutdown);

    // Whether spec may create an index on this collection: OK,
    // CannotCreateIndex (67) with the rule that failed, or
    // IndexAlreadyExists (68). Writes and throws nothing.
    Status validateIndexSpec(const BSONObj& spec) const;
    // The type rule of validateIndexSpec alone: OK when indexes of the key
    // pattern's type can be created, CannotCreateIndex naming the type when
    // the type is unknown.
    static Status checkIndexTypeCanBeCreated(const BSONObj& keyPattern);
    // The canonical spec: "v", "unique" (only when true), the canonical
    // "key", "name" ("_id_" for the _id pattern), then the spec's other
    // fields. MsgAssertionException 13118 for a "v" that is no number,
    // UserException 14803 for a version other than 0 and 1.
    static BSONObj normalizeIndexSpec(const BSONObj& spec);
    // {_id: 1} for every form of the _id pattern, else the pattern itself.
    static BSONObj normalizeKeyPattern(const BSONObj& keyPattern);
    // Admits a new index type to data files of the older format by raising
    // their minor version, unless an existing index has a type those files
    // did not know (CannotCreateIndex).
    Status upgradeMinorVersionIfNeeded(const std::string& newPluginName);

    Status ensureHaveIdIndex();

    Status dropIndex(const IndexDescriptor* descriptor);
    Status dropAllIndexes(bool includingIdIndex);

    // InternalError while specs of unfinished builds are still held.
    Status checkNoLeftoverIndexes() const;
    // Hands over the unfinished specs, removing their slots, namespaces and
    // spec documents.
    std::vector<BSONObj> takeUnfinishedIndexes();
    // Records spec (a spec takeUnfinishedIndexes handed over) as a build in
    // progress again, the way a build interrupted by shutdown is left: its
    // spec document, an unfinished slot and an empty index namespace, and
    // among the unfinished specs held here, so the next start finds it and
    // this catalog refuses index changes until it is taken. Used when a
    // rebuild fails, so that the index is not lost. The database write lock
    // is held; the failure of setting the build up is returned.
    Status recordUnfinishedIndex(const BSONObj& spec);

    // Adds the document's keys to every index, or throws after taking them
    // out of the indexes done so far.
    void indexRecord(const BSONObj& obj, const DiskLoc& loc);
    // Removes the document's keys from every index; never fails.
    void unindexRecord(const BSONObj& obj, const DiskLoc& loc, bool noWarn);
    // Whether the document could be inserted without breaking a unique index;
    // writes nothing.
    Status checkUniqueConflicts(const BSONObj& obj) const;
    // A unique index that accepts duplicates while its member catches up.
    bool ignoresUniqueness(const IndexDescriptor* descriptor) const;

    // Rewrites the stored spec's "expireAfterSeconds" in place, keeping its
    // type; a value the stored field cannot hold is refused (BadValue).
    Status setExpireAfterSeconds(const IndexDescriptor* descriptor, long long seconds);

    // The type that decides the access method: empty (a plain B-tree) when
    // the database's data files are too old for the pattern's type.
    std::string accessMethodNameFor(const BSONObj& keyPattern);
    // Whether an index of this key pattern is served as a plain B-tree;
    // UserException 17197 for an unknown type on upgraded data files.
    bool overridesIndexType(const BSONObj& keyPattern);

private:
    // One build's set-up and clean-up reaches the entries, the slot counts
    // and the disk clean-up below.
    friend class IndexBuildBlock;

    // Moves the counts of builds in progress and of ready indexes, one
    // journaled write each.
    void _adjustIndexCounts(int buildsInProgressDelta, int readyDelta);

    IndexAccessMethod* makeAccessMethod(IndexDescriptor* descriptor, IndexCatalogEntry* entry);
    // Makes the entry of the ready index in slot, whose spec is specs[slot]
    // (specs: the checked specs of all slots); a spec that cannot be served
    // (a name another slot has, an unknown version, a type or index
    // namespace the entry cannot be made with) is a failure, and no entry is
    // added.
    Status openReadyIndex(const std::vector<BSONObj>& specs, int slot);
    IndexCatalogEntry* addEntryForDescriptor(IndexDescriptor* descriptor);

    // The checks init and findStoredIdIndex share. readStoredSpecs appends
    // the spec of every slot of details, after the slots themselves are
    // checked: copies that outlive the read lock when owned, otherwise
    // views of the mapped data files, for a caller done with them before it
    // lets the lock go. checkReadySpec: the spec's name (nameField, its
    // "name" element as getField finds it) is no other slot's and its
    // version (the descriptor's reading of it) is 0 or 1. readyIndexFailure names the index, the collection
    // and the spec's place in its file before failure's reason.
    // indexNamespaceDetails: the entry of the descriptor's index namespace,
    // message assertion 17329 when there is none (looked up through
    // namespaceKeys when given, see findStoredIdIndex).
    static Status readStoredSpecs(Database* database,
                                  const std::string& ns,
                                  const NamespaceDetails& details,
                                  std::vector<BSONObj>* specs,
                                  bool owned = true);
    static Status checkReadySpec(const std::vector<BSONObj>& specs,
                                 int slot,
                                 const BSONElement& nameField,
                                 int version);
    static Status readyIndexFailure(Database* database,
                                    const std::string& ns,
                                    const NamespaceDetails& details,
                                    const std::vector<BSONObj>& specs,
                                    int slot,
                                    const Status& failure);
    static NamespaceDetails* indexNamespaceDetails(Database* database,
                                                   const IndexDescriptor& descriptor,
                                                   const NamespaceKeys* namespaceKeys = nullptr);
    Status _dropIndex(IndexCatalogEntry* entry);
    void removeIndexFromDisk(const std::string& indexName, const std::string& indexNamespace, int idxNo);
    int deleteSystemIndexesEntry(const std::string& indexName);
    void unindexRecordFromEntry(IndexCatalogEntry* entry, const BSONObj& obj, const DiskLoc& loc, bool logIfError);

    int _magic;
    Collection* const _collection;
    NamespaceDetails* const _details;
    IndexEntryList _entries;
    std::vector<BSONObj> _unfinishedSpecs;
    // Entries taken out by drops: descriptors handed out earlier may still
    // be asked about, so they live as long as the catalog.
    std::vector<std::unique_ptr<IndexCatalogEntry>> _droppedEntries;
};

}  // namespace telvo
