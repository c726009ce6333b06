// IndexCatalogEntry: one index of a collection's catalog. It binds the
// index's descriptor to the record store its B-tree buckets live in and to
// its access method, and caches the index's on-disk state (ready, root
// bucket, multikey) so that the B-tree code and the planner read it without
// searching the collection's index slots. IndexEntryList is the catalog's
// owned, ordered list of entries.
//
// Entries are read under the database's read lock and changed (head,
// multikey, ready) under its write lock; every change to disk is declared
// to the journal. No locks of their own.
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/ordering.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Collection;
class IndexAccessMethod;
class IndexDescriptor;
class RecordStore;

class IndexCatalogEntry {
public:
    // Takes ownership of the descriptor and the record store; not ready, no
    // head and no access method until attachAccessMethod.
    IndexCatalogEntry(Collection* collection, IndexDescriptor* descriptor, RecordStore* recordStore);
    ~IndexCatalogEntry();

    IndexCatalogEntry(const IndexCatalogEntry&) = delete;
    IndexCatalogEntry& operator=(const IndexCatalogEntry&) = delete;

    // Once only (failed assertion "_accessMethod == NULL"); takes ownership
    // and loads the caches from the index's slot.
    void attachAccessMethod(IndexAccessMethod* accessMethod);

    const IndexDescriptor* descriptor() const {
        return _descriptor.get();
    }
    IndexDescriptor* descriptor() {
        return _descriptor.get();
    }
    IndexAccessMethod* accessMethod() const {
        return _accessMethod.get();
    }
    RecordStore* recordStore() const {
        return _recordStore.get();
    }
    Collection* collection() const {
        return _collection;
    }
    const Ordering& ordering() const {
        return _ordering;
    }

    const DiskLoc& head() const {
        return _head;
    }
    // Writes the new root location into the slot and the cache.
    void setHead(DiskLoc newHead);

    bool isReady() const {
        return _isReady;
    }
    // The cache only; the build's commit changes the counts on disk.
    void setIsReady(bool newIsReady) {
        _isReady = newIsReady;
    }

    bool isMultikey() const {
        return _isMultikey;
    }
    // Sets the slot's multikey bit when not yet set; clears the collection's
    // plan cache when the bit changed.
    void setMultikey();

    // The index's slot, found by name among all slots; fatal 17341 when
    // missing.
    int slotNumber() const;

private:
    Collection* const _collection;
    std::unique_ptr<IndexDescriptor> _descriptor;
    std::unique_ptr<RecordStore> _recordStore;
    std::unique_ptr<IndexAccessMethod> _accessMethod;
    const Ordering _ordering;
    bool _isReady = false;
    DiskLoc _head;
    bool _isMultikey = false;
};

class IndexEntryList {
public:
    using const_iterator = std::vector<std::unique_ptr<IndexCatalogEntry>>::const_iterator;

    IndexEntryList() = default;
    IndexEntryList(const IndexEntryList&) = delete;
    IndexEntryList& operator=(const IndexEntryList&) = delete;

    // The descriptor's entry (its hint when set), or null.
    IndexCatalogEntry* find(const IndexDescriptor* descriptor) const;
    IndexCatalogEntry* findByName(StringData name) const;

    // Takes ownership.
    void add(IndexCatalogEntry* entry);
    // Takes the entry out, keeping the order of the others; the caller
    // receives it. Null when the descriptor has none.
    std::unique_ptr<IndexCatalogEntry> release(const IndexDescriptor* descriptor);

    const_iterator begin() const {
        return _entries.begin();
    }
    const_iterator end() const {
        return _entries.end();
    }
    std::size_t size() const {
        return _entries.size();
    }

private:
    std::vector<std::unique_ptr<IndexCatalogEntry>> _entries;
};

}  // namespace telvo
