/*
 * Keeps an in-memory copy of an index's slot state in step with the slot on disk, and holds the
 * entries in a list that is searched linearly. The slot number is looked up by name at each use
 * instead of being stored. Each descriptor points back at its entry through _entryHint, from the
 * entry's construction to its destruction.
 */
#include "telvo/db/catalog/index_catalog_entry.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

IndexCatalogEntry::IndexCatalogEntry(Collection* collection, IndexDescriptor* descriptor, RecordStore* recordStore)
    : _collection(collection),
      _descriptor(descriptor),
      _recordStore(recordStore),
      _ordering(Ordering::fromKeyPattern(descriptor->keyPattern())) {
    _descriptor->_entryHint = this;
}

IndexCatalogEntry::~IndexCatalogEntry() {
    // The hint has to be cleared while the descriptor still exists; the access method then goes
    // before the record store and the descriptor.
    _descriptor->_entryHint = nullptr;
    _accessMethod.reset();
    _recordStore.reset();
    _descriptor.reset();
}

void IndexCatalogEntry::attachAccessMethod(IndexAccessMethod* accessMethod) {
    verify(_accessMethod == nullptr);
    _accessMethod.reset(accessMethod);

    const NamespaceDetails* details = _collection->details();
    const int slot = slotNumber();
    // Ready slots come first: with nIndexes() at 2, slots 0 and 1 are ready and slot 2 is a build
    // in progress.
    _isReady = slot < details->nIndexes();
    _head = details->idx(slot).head;
    _isMultikey = details->isMultikey(slot);
}

int IndexCatalogEntry::slotNumber() const {
    const int slot = _collection->details()->_catalogFindIndexByName(_descriptor->indexName(), true);
    fassert(17341, slot >= 0);
    return slot;
}

void IndexCatalogEntry::setHead(DiskLoc newHead) {
    IndexDetails& slot = _collection->details()->idx(slotNumber());
    *getDur().writing(&slot.head) = newHead;
    // The cache follows the disk write, so head() returns the root the slot now holds.
    _head = newHead;
}

void IndexCatalogEntry::setMultikey() {
    if (_isMultikey)
        return;
    if (_collection->details()->setIndexMultikey(slotNumber())) {
        LOG(1) << _collection->ns() << ": clearing plan cache - index " << _descriptor->keyPattern()
               << " set to multi key.";
        _collection->infoCache()->clearQueryCache();
    }
    // Also reached when the slot's bit was already set and just the cache lagged behind; the plan
    // cache is then left alone.
    _isMultikey = true;
}

IndexCatalogEntry* IndexEntryList::find(const IndexDescriptor* descriptor) const {
    if (descriptor->_entryHint)
        return descriptor->_entryHint;
    for (const auto& entry : _entries) {
        if (entry->descriptor() == descriptor)
            return entry.get();
    }
    return nullptr;
}

IndexCatalogEntry* IndexEntryList::findByName(StringData name) const {
    for (const auto& entry : _entries) {
        if (entry->descriptor()->indexName() == name)
            return entry.get();
    }
    return nullptr;
}

void IndexEntryList::add(IndexCatalogEntry* entry) {
    _entries.emplace_back(entry);
}

std::unique_ptr<IndexCatalogEntry> IndexEntryList::release(const IndexDescriptor* descriptor) {
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if ((*it)->descriptor() == descriptor) {
            // Moved out before erase, which would otherwise destroy the entry. Its descriptor's
            // hint stays set for as long as the caller keeps it.
            std::unique_ptr<IndexCatalogEntry> entry = std::move(*it);
            _entries.erase(it);
            return entry;
        }
    }
    return nullptr;
}

}  // namespace telvo
