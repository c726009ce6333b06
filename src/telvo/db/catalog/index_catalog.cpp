/*
 * Keeps a collection's in-memory index entries in agreement with the slots of its NamespaceDetails
 * and the spec documents in system.indexes. init reads the specs of all slots, makes an entry in
 * _entries for each ready one and sets the unfinished ones aside in _unfinishedSpecs;
 * findStoredIdIndex runs the same checks without making entries. The finders walk the entries
 * through IndexIterator, and document changes go to each entry's access method. Drops meet in
 * _dropIndex, which takes the entry out first and then clears the disk through
 * removeIndexFromDisk. Slot, spec and entry are joined by index name, so names must be unique
 * within a collection.
 */
#include "telvo/db/catalog/index_catalog.h"

#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/ordering.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/in_place_number_writer.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/index_access_method_maker.h"
#include "telvo/db/catalog/index_build_block.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/internal_queries.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/index_names.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// {_id: 1}, the 1 a 32-bit integer.
const BSONObj& idObject() {
    // The object is allocated on the first call and not deleted, so the returned reference stays
    // valid until the process ends, in whatever order other statics are destroyed. Concurrent
    // first calls run the initialiser once.
    static const BSONObj* const id = [] {
        BSONObjBuilder b;
        b.append("_id", 1);
        return new BSONObj(b.obj());
    }();
    return *id;
}

BSONObj equalities(StringData field, StringData value) {
    BSONObjBuilder b;
    b.append(field, value);
    return b.obj();
}

}  // namespace

// Stores the two pointers and reads nothing from disk. ok() stays false until init succeeds, so
// checkMagic is fatal on a catalog that was only constructed.
IndexCatalog::IndexCatalog(Collection* collection, NamespaceDetails* details)
    : _magic(kMagicConstructed), _collection(collection), _details(details) {}

// A catalog may be destroyed in two states: kMagicConstructed, when init was not run or failed,
// and kMagicInitialized, which passes checkMagic. A different value means the object's memory is
// not what it should be, and is fatal.
IndexCatalog::~IndexCatalog() {
    if (_magic != kMagicConstructed)
        checkMagic();
    _magic = kMagicDestroyed;
}

// Appends one spec per slot in slot order, so specs[i] belongs to slot i only when the vector was
// empty on entry; both callers see to that. A failure can leave the specs of earlier slots in the
// vector. Failures keep the code of their cause and carry kCorruptIndexCatalogCode as their
// location.
Status IndexCatalog::readStoredSpecs(Database* database,
                                     const std::string& ns,
                                     const NamespaceDetails& details,
                                     std::vector<BSONObj>* specs,
                                     bool owned) {
    // Must come before the loop, which relies on the stored count and follows the location stored
    // in each slot.
    const Status slots = database->namespaceIndex().checkIndexSlots(ns, details);
    if (!slots.isOK())
        return Status(slots.code(), slots.reason(), kCorruptIndexCatalogCode);
    const int total = details.getTotalIndexCount();
    for (int i = 0; i < total; ++i) {
        const StatusWith<BSONObj> spec = database->getExtentManager().checkedDocumentAt(details.idx(i).info);
        if (!spec.isOK()) {
            return Status(spec.getStatus().code(),
                          "cannot read the spec of index " + std::to_string(i) + " of " + ns + ": " +
                              spec.getStatus().reason(),
                          kCorruptIndexCatalogCode);
        }
        specs->push_back(owned ? spec.getValue().getOwned() : spec.getValue());
    }
    return Status::OK();
}

Status IndexCatalog::readyIndexFailure(Database* database,
                                       const std::string& ns,
                                       const NamespaceDetails& details,
                                       const std::vector<BSONObj>& specs,
                                       int slot,
                                       const Status& failure) {
    // The cause keeps its error code and is put last in the message. For slot 1 named a_1 with
    // version 2, the text starts with: cannot open index 1 ("a_1") of, and ends with: index
    // version 2 is neither 0 nor 1. The slot must be a valid position in both specs and details.
    return Status(failure.code(),
                  "cannot open index " + std::to_string(slot) + " (\"" +
                      specs[slot].getField("name").stringValueOrEmpty() + "\") of " + ns + ", whose spec is at " +
                      database->getExtentManager().locationInFile(details.idx(slot).info) + ": " +
                      failure.reason(),
                  kCorruptIndexCatalogCode);
}

namespace {

// An index finds its slot by its stored name, which its descriptor reads as
// a C text: a name holding a NUL byte would find no slot.
Status checkStoredIndexName(const BSONElement& name) {
    // valuestrsize counts the terminating NUL, so one byte is left out of the search: for "a_1"
    // the size is 4 and 3 bytes are examined. A name that is missing or is no string passes here.
    if (name.type() == String && std::memchr(name.valuestr(), '\0', name.valuestrsize() - 1))
        return Status(ErrorCode::BadValue, "the index name holds a NUL byte");
    return Status::OK();
}

}  // namespace

Status IndexCatalog::init() {
    Database* database = _collection->getDatabase();
    // Every spec is checked before the first entry is made: making one reads
    // the specs of all slots to find its own.
    std::vector<BSONObj> specs;
    // The specs are read as owned copies. Those kept in _unfinishedSpecs outlive this call, and
    // takeUnfinishedIndexes still returns them after it has deleted the documents they were read
    // from.
    const Status read = readStoredSpecs(database, _collection->ns(), *_details, &specs);
    if (!read.isOK())
        return read;
    for (int i = 0; i < static_cast<int>(specs.size()); ++i) {
        const BSONObj& spec = specs[i];
        // Ready indexes fill the first nIndexes() slots and unfinished builds follow. With
        // nIndexes() at 2 and three specs, slots 0 and 1 are opened and slot 2 is set aside. Its
        // name is checked already here because takeUnfinishedIndexes will look the slot up by that
        // name.
        if (i >= _details->nIndexes()) {
            const Status named = checkStoredIndexName(spec.getField("name"));
            if (!named.isOK())
                return readyIndexFailure(database, _collection->ns(), *_details, specs, i, named);
            _unfinishedSpecs.push_back(spec);
            continue;
        }
        const Status opened = openReadyIndex(specs, i);
        if (!opened.isOK())
            return readyIndexFailure(database, _collection->ns(), *_details, specs, i, opened);
    }
    if (!_unfinishedSpecs.empty())
        log() << "found " << _unfinishedSpecs.size() << " index(es) that wasn't finished before shutdown";
    // Set last, so that after an early return ok() is still false, even if some entries were
    // already added.
    _magic = kMagicInitialized;
    return Status::OK();
}

Status IndexCatalog::checkReadySpec(const std::vector<BSONObj>& specs,
                                   int slot,
                                   const BSONElement& nameField,
                                   int version) {
    const Status named = checkStoredIndexName(nameField);
    if (!named.isOK())
        return named;
    // Each entry finds its slot by its name: a second slot of the same name
    // would give two entries one slot.
    const char* const name = specs.size() > 1 ? nameField.stringValueOrEmpty() : "";
    // The comparison runs over the slots of unfinished builds too. With the names a_1, b_1, a_1,
    // opening slot 0 fails and reports index 2. Names that are missing or no string compare as
    // empty, so two of them also clash. With a single spec nothing is compared, which is why the
    // name is not even read then.
    for (int other = 0; other < static_cast<int>(specs.size()); ++other) {
        if (other != slot && std::strcmp(specs[other].getField("name").stringValueOrEmpty(), name) == 0) {
            return Status(ErrorCode::BadValue,
                          "index " + std::to_string(other) + " has the same name");
        }
    }
    if (version != 0 && version != 1) {
        return Status(ErrorCode::BadValue, "index version " + std::to_string(version) + " is neither 0 nor 1");
    }
    return Status::OK();
}

Status IndexCatalog::openReadyIndex(const std::vector<BSONObj>& specs, int slot) {
    auto descriptor = std::make_unique<IndexDescriptor>(_collection, specs[slot]);
    const Status checked = checkReadySpec(specs, slot, specs[slot].getField("name"), descriptor->version());
    if (!checked.isOK())
        return checked;
    // The rest of a spec (its index type, the entry of its index namespace)
    // is checked where the entry is made; its failure is this index's.
    IndexCatalogEntry* entry = nullptr;
    // addEntryForDescriptor reports a bad spec by throwing, while init needs a Status that it can
    // extend with the index and the place of its spec. The descriptor is not lost on a throw: the
    // callee puts it under a unique_ptr in its first statement.
    try {
        entry = addEntryForDescriptor(descriptor.release());
    } catch (const DBException& e) {
        return Status(e.toStatus().code(), e.toString());
    }
    fassert(17340, entry->isReady());
    return Status::OK();
}

void IndexCatalog::checkMagic() const {
    if (ok())
        return;
    log() << "IndexCatalog::_magic wrong, is : " << _magic;
    fassertFailed(17198);
}

int IndexCatalog::numIndexesTotal() const {
    return _details->getTotalIndexCount();
}

int IndexCatalog::numIndexesReady() const {
    return _details->nIndexes();
}

// The flag is only a shortcut. _dropIndex clears it whichever index is dropped, so after dropping
// a_1 the flag is off while the _id index still exists, and the search through the entries gives
// the answer.
bool IndexCatalog::haveIdIndex() const {
    return _details->isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex) || findIdIndex() != nullptr;
}

const IndexDescriptor* IndexCatalog::findIdIndex() const {
    IndexIterator it = getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (descriptor->isIdIndex())
            return descriptor;
    }
    return nullptr;
}

const IndexDescriptor* IndexCatalog::findIndexByName(StringData name, bool includeUnfinished) const {
    IndexIterator it = getIndexIterator(includeUnfinished);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (descriptor->indexName() == name)
            return descriptor;
    }
    return nullptr;
}

const IndexDescriptor* IndexCatalog::findIndexByKeyPattern(const BSONObj& key, bool includeUnfinished) const {
    IndexIterator it = getIndexIterator(includeUnfinished);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (descriptor->keyPattern().equal(key))
            return descriptor;
    }
    return nullptr;
}

// With keyPattern {a: 1}, a multikey index {a: 1, b: 1} and then a plain index {a: 1, c: 1}, the
// first is only remembered and the second returned. Were both multikey, the second would replace
// the first in best, or null would be returned if requireSingleKey is set.
const IndexDescriptor* IndexCatalog::findIndexByPrefix(const BSONObj& keyPattern, bool requireSingleKey) const {
    const IndexDescriptor* best = nullptr;
    IndexIterator it = getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (!keyPattern.isElementPrefixOf(descriptor->keyPattern()))
            continue;
        if (!isMultikey(descriptor))
            return descriptor;
        if (!requireSingleKey)
            best = descriptor;
    }
    return best;
}

// Appends to matches without clearing it, and looks at ready indexes only. The type is taken from
// the key pattern alone; unlike accessMethodNameFor, this does not ask overridesIndexType, so an
// index served as a plain B-tree is still found under the type its pattern names.
void IndexCatalog::findIndexByType(const std::string& type, std::vector<const IndexDescriptor*>& matches) const {
    IndexIterator it = getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (IndexTypeNames::pluginNameFor(descriptor->keyPattern()) == type)
            matches.push_back(descriptor);
    }
}

IndexAccessMethod* IndexCatalog::getIndex(const IndexDescriptor* descriptor) {
    IndexCatalogEntry* entry = _entries.find(descriptor);
    massert(17334, "cannot find index entry", entry);
    return entry->accessMethod();
}

const IndexAccessMethod* IndexCatalog::getIndex(const IndexDescriptor* descriptor) const {
    IndexCatalogEntry* entry = _entries.find(descriptor);
    massert(17357, "cannot find index entry", entry);
    return entry->accessMethod();
}

// The descriptor must belong to an entry still in _entries. Unlike getIndex, which throws a
// message assertion for an unknown descriptor, this treats one as a broken invariant, so a
// descriptor kept from before a drop must not be passed.
bool IndexCatalog::isMultikey(const IndexDescriptor* descriptor) const {
    IndexCatalogEntry* entry = _entries.find(descriptor);
    invariant(entry);
    return entry->isMultikey();
}

// The slot is looked up by name on each call instead of being remembered, because drops remove
// slots. Passing true lets the lookup find the slot of an unfinished build as well.
IndexDetails* IndexCatalog::getIndexDetails(const IndexDescriptor* descriptor) const {
    const int slot = _details->_catalogFindIndexByName(descriptor->indexName(), true);
    invariant(slot >= 0);
    return &_details->idx(slot);
}

// ---- iteration ----

IndexCatalog::IndexIterator::IndexIterator(const IndexCatalog* catalog, bool includeUnfinished)
    : _includeUnfinished(includeUnfinished), _catalog(catalog), _iterator(catalog->_entries.begin()) {}

// Moves to the next entry that qualifies and leaves it in _next, or leaves _next null at the end.
// The first call takes begin() afresh, so entries added between making the iterator and first
// using it are seen. It is called only at the start or while _next is set, which keeps the
// increment from running past the end.
void IndexCatalog::IndexIterator::advance() {
    if (_start) {
        _iterator = _catalog->_entries.begin();
        _start = false;
    } else {
        ++_iterator;
    }
    _next = nullptr;
    for (; _iterator != _catalog->_entries.end(); ++_iterator) {
        IndexCatalogEntry* entry = _iterator->get();
        if (_includeUnfinished || entry->isReady()) {
            entry->descriptor()->checkMagic();
            _next = entry;
            return;
        }
    }
}

bool IndexCatalog::IndexIterator::more() {
    if (_start)
        advance();
    return _next != nullptr;
}

// The iterator works one entry ahead: the entry found earlier becomes _prev and is returned, and
// the following one is looked for at once. At the end this returns null and leaves _prev alone, so
// accessMethodOfLast still answers for the last descriptor.
const IndexDescriptor* IndexCatalog::IndexIterator::next() {
    if (!more())
        return nullptr;
    _prev = _next;
    advance();
    return _prev->descriptor();
}

// Works only for the descriptor that next returned most recently; an older one, or a call before
// the first next, breaks the invariant. It saves the search through the entries that getIndex
// makes.
IndexAccessMethod* IndexCatalog::IndexIterator::accessMethodOfLast(const IndexDescriptor* descriptor) {
    invariant(_prev && descriptor == _prev->descriptor());
    return _prev->accessMethod();
}

// ---- entries ----

NamespaceDetails* IndexCatalog::indexNamespaceDetails(Database* database,
                                                      const IndexDescriptor& descriptor,
                                                      const NamespaceKeys* namespaceKeys) {
    NamespaceIndex& namespaceIndex = database->namespaceIndex();
    NamespaceDetails* indexDetails = namespaceKeys ? namespaceIndex.details(descriptor.indexNamespace(), *namespaceKeys)
                                                : namespaceIndex.details(descriptor.indexNamespace());
    // During init this exception is caught in openReadyIndex and becomes the failure of that one
    // index.
    massert(17329, "no NamespaceDetails for index: " + descriptor.toString(), indexDetails);
    return indexDetails;
}

StatusWith<IndexCatalog::StoredIdIndex> IndexCatalog::findStoredIdIndex(Database* database,
                                                                        const std::string& ns,
                                                                        const NamespaceDetails& details,
                                                                        const NamespaceKeys& namespaceKeys,
                                                                        std::vector<BSONObj>* specRoom) {
    std::vector<BSONObj>& specs = *specRoom;
    // Clearing keeps the vector's capacity, which is what makes one vector passed to many calls
    // worthwhile. It also makes specs[i] match slot i again.
    specs.clear();
    const Status read = readStoredSpecs(database, ns, details, &specs, false);
    if (!read.isOK())
        return read;
    // Capped collections, unfinished builds and index types other than the
    // plain btree have more to check (and to log) when they are opened.
    bool opensInFull = details.isCapped() || details.getTotalIndexCount() > details.nIndexes();
    // Starts from the flag, and a ready _id index can turn it true in the loop. While it is false,
    // each spec's key pattern is examined for being the _id pattern.
    bool haveIdIndex = details.isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex);
    NamespaceIndex& namespaceIndex = database->namespaceIndex();
    // The loop goes on through all ready slots even when opensInFull or haveIdIndex is settled,
    // because a failure outranks every answer. If slot 0 is the _id index and slot 1 has version
    // 5, the result is the failure for slot 1, not kPresent.
    for (int i = 0; i < details.nIndexes(); ++i) {
        // The spec is read as a descriptor of it reads it, through views.
        // Once the answer is known to be yes, the key pattern is not asked
        // whether it is _id's.
        const IndexDescriptor::StoredSpecView spec = IndexDescriptor::viewStoredSpec(specs[i], !haveIdIndex);
        Status checked = checkReadySpec(specs, i, spec.nameField, spec.version);
        if (checked.isOK()) {
            // What making the entry checks, in its order: the entry of the
            // index namespace (indexNamespaceDetails' lookup and message),
            // the key pattern's ordering, the index type. A plain btree
            // pattern is served as it is, on data files of any version,
            // without a word in the log.
            try {
                massert(17329, "no NamespaceDetails for index: " + specs[i].toString(),
                        namespaceIndex.indexDetails(spec.parentNS, spec.indexName, namespaceKeys));
                (void)Ordering::fromKeyPattern(spec.keyPattern);
                if (!IndexTypeNames::namesBtree(spec.keyPattern))
                    opensInFull = true;
            } catch (const DBException& e) {
                checked = Status(e.toStatus().code(), e.toString());
            }
        }
        if (!checked.isOK())
            return readyIndexFailure(database, ns, details, specs, i, checked);
        haveIdIndex = haveIdIndex || spec.isIdIndex;
    }
    // Tested before haveIdIndex: a capped collection whose flag is set still yields kOpensInFull,
    // since its remaining checks have not been made.
    if (opensInFull)
        return StoredIdIndex::kOpensInFull;
    return haveIdIndex ? StoredIdIndex::kPresent : StoredIdIndex::kMissing;
}

// Takes ownership of descriptor at once, so it is freed if the namespace lookup throws. Ownership
// then passes to the entry, and the entry is held by guard until _entries takes it, because making
// the access method can throw for an unknown index type. An entry therefore joins the list only
// when it is complete.
IndexCatalogEntry* IndexCatalog::addEntryForDescriptor(IndexDescriptor* descriptor) {
    std::unique_ptr<IndexDescriptor> owned(descriptor);
    Database* database = _collection->getDatabase();
    NamespaceDetails* indexDetails = indexNamespaceDetails(database, *descriptor);

    RecordStore* recordStore =
        new SimpleRecordStoreV1(descriptor->indexNamespace(), indexDetails, &database->getExtentManager(), false);
    IndexCatalogEntry* entry = new IndexCatalogEntry(_collection, owned.release(), recordStore);
    std::unique_ptr<IndexCatalogEntry> guard(entry);
    entry->attachAccessMethod(makeAccessMethod(entry->descriptor(), entry));

    _entries.add(guard.release());
    // Both lookups must lead back to the new entry. A second entry with the same name could make
    // findByName return the other one, which is why checkReadySpec refuses duplicate names
    // beforehand.
    invariant(_entries.find(entry->descriptor()) == entry);
    invariant(_entries.findByName(entry->descriptor()->indexName()) == entry);
    return entry;
}

// The entry must already hold its descriptor and record store, as the access method is made on top
// of it. A null result from the maker is logged with the key pattern and is then fatal.
IndexAccessMethod* IndexCatalog::makeAccessMethod(IndexDescriptor* descriptor, IndexCatalogEntry* entry) {
    if (IndexAccessMethod* method = makeIndexAccessMethod(accessMethodNameFor(descriptor->keyPattern()), entry))
        return method;
    log() << "Can't find index for keypattern " << descriptor->keyPattern();
    invariant(false);
    return nullptr;
}

// An empty name asks for the plain B-tree. The call can throw, since overridesIndexType raises
// 17197 for an unknown type on upgraded data files.
std::string IndexCatalog::accessMethodNameFor(const BSONObj& keyPattern) {
    if (overridesIndexType(keyPattern))
        return std::string();
    return IndexTypeNames::pluginNameFor(keyPattern);
}

// ---- keeping indexes in step with documents ----

bool IndexCatalog::ignoresUniqueness(const IndexDescriptor* descriptor) const {
    if (!descriptor->unique())
        return false;
    // Only a replica-set member catching up (recovering, initial sync,
    // rollback) accepts duplicates that its primary resolves; without a
    // member there is no such state.
    if (!replicationFace().isReplicaSetMember())
        return false;
    // The replication observer tells whether the node is a member, not
    // whether it is catching up: uniqueness is kept for every member.
    return false;
}

void IndexCatalog::indexRecord(const BSONObj& obj, const DiskLoc& loc) {
    // Declared outside the try so that the handler knows which entry was being written when the
    // exception came.
    auto failed = _entries.begin();
    try {
        for (; failed != _entries.end(); ++failed) {
            IndexCatalogEntry* entry = failed->get();
            InsertDeleteOptions options;
            options.logIfError = false;
            options.dupsAllowed = ignoresUniqueness(entry->descriptor()) || !entry->descriptor()->unique();
            long long inserted = 0;
            uassertStatusOK(entry->accessMethod()->insert(obj, loc, options, &inserted));
        }
    } catch (const AssertionException& e) {
        LOG(2) << "IndexCatalog::indexRecord failed: " << e.toString();
        // Takes the document out of every entry from the first up to and including the failed one,
        // which may have stored some of the document's keys before failing. If the third of four
        // indexes rejects a duplicate, the first three are cleaned and the fourth is left alone.
        // An exception during this is only logged, so that the remaining entries are still cleaned
        // and the original exception is the one rethrown.
        for (auto it = _entries.begin();; ++it) {
            try {
                unindexRecordFromEntry(it->get(), obj, loc, false);
            } catch (const DBException& rollbackFailure) {
                LOG(1) << "IndexCatalog::indexRecord rollback failed: " << rollbackFailure.toString();
            }
            if (it == failed)
                break;
        }
        throw;
    }
}

// A removal can fail in two ways: a returned status is logged here when logIfError is set and
// otherwise dropped, while an exception passes through, so both callers catch it. The count of
// removed keys is not examined, so finding fewer keys than expected is no failure.
void IndexCatalog::unindexRecordFromEntry(IndexCatalogEntry* entry,
                                          const BSONObj& obj,
                                          const DiskLoc& loc,
                                          bool logIfError) {
    InsertDeleteOptions options;
    options.logIfError = logIfError;
    long long removed = 0;
    const Status status = entry->accessMethod()->remove(obj, loc, options, &removed);
    if (!status.isOK() && logIfError) {
        logWithContext() << "Couldn't unindex record " << obj.toString() << " status: " << status.toString();
    }
}

void IndexCatalog::unindexRecord(const BSONObj& obj, const DiskLoc& loc, bool noWarn) {
    for (const auto& entry : _entries) {
        // The try sits inside the loop so that one index's exception does not keep the document's
        // keys in the indexes after it. Failures are logged only for ready indexes, and not at all
        // when noWarn is set.
        try {
            unindexRecordFromEntry(entry.get(), obj, loc, entry->isReady() && !noWarn);
        } catch (const DBException& e) {
            if (entry->isReady() && !noWarn)
                logWithContext() << "Couldn't unindex record " << obj.toString() << " status: " << e.toString();
        }
    }
}

Status IndexCatalog::checkUniqueConflicts(const BSONObj& obj) const {
    for (const auto& entry : _entries) {
        const IndexDescriptor* descriptor = entry->descriptor();
        if (!descriptor->unique() || ignoresUniqueness(descriptor))
            continue;
        IndexAccessMethod* iam = entry->accessMethod();
        InsertDeleteOptions options;
        options.logIfError = false;
        options.dupsAllowed = false;
        UpdateTicket ticket;
        // The insert is posed as an update from an empty document at a null location, so the new
        // document's keys are checked as additions. Only the status matters; the ticket is
        // discarded and no update follows. The first index that objects decides the result.
        const Status status = iam->validateUpdate(BSONObj(), obj, DiskLoc(), options, &ticket);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// ---- creating ----

Status IndexCatalog::ensureHaveIdIndex() {
    if (_details->isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex))
        return Status::OK();

    BSONObjBuilder b;
    b.append("name", kIdIndexName);
    b.append("ns", _collection->ns());
    b.append("key", idObject());
    const Status status = createIndex(b.obj(), false, false);
    // An equivalent index that already exists serves as well as a new one. This is also how the
    // flag comes back after _dropIndex cleared it while the _id index remained: createIndex
    // answers IndexAlreadyExists and the flag is set again.
    if (status.isOK() || status.code() == ErrorCode::IndexAlreadyExists) {
        _details->setSystemFlag(NamespaceDetails::Flag_HaveIdIndex);
        return Status::OK();
    }
    return status;
}

// ---- dropping ----

Status IndexCatalog::checkNoLeftoverIndexes() const {
    if (_unfinishedSpecs.empty())
        return Status::OK();
    return Status(ErrorCode::InternalError,
                  "IndexCatalog has left over indexes that must be cleared ns: " + _collection->ns());
}

Status IndexCatalog::dropIndex(const IndexDescriptor* descriptor) {
    Lock::assertWriteLocked(_collection->ns());
    IndexCatalogEntry* entry = _entries.find(descriptor);
    if (!entry)
        return Status(ErrorCode::InternalError, "cannot find index to delete");
    // Only this entry point refuses an index that is not ready; _dropIndex itself does not look at
    // that.
    if (!entry->isReady())
        return Status(ErrorCode::InternalError, "cannot delete not ready index");
    return _dropIndex(entry);
}

Status IndexCatalog::_dropIndex(IndexCatalogEntry* entry) {
    if (!entry)
        return Status(ErrorCode::BadValue, "IndexCatalog::_dropIndex passed NULL");

    // These checks come before the first change, so a refused drop leaves the cursors, the entry
    // and the disk as they were.
    BackgroundOperation::assertNoneForNamespace(_collection->ns());
    checkMagic();
    const Status leftover = checkNoLeftoverIndexes();
    if (!leftover.isOK())
        return leftover;

    // Done while the entry is still in _entries, so that cursors and cached collection information
    // that may refer to the index are gone before it is taken out.
    _collection->cursorCache()->invalidateAll(false);
    _collection->infoCache()->reset();

    // The names are copied and the slot number found before anything is removed, because the steps
    // below need them once the entry has left the list.
    const std::string indexNamespace = entry->descriptor()->indexNamespace();
    const std::string indexName = entry->descriptor()->indexName();
    const int idxNo = _details->_catalogFindIndexByName(indexName, true);
    invariant(idxNo >= 0);
    catalogAudit().dropIndex(indexName, _collection->ns());

    // The entry is moved, not destroyed, so the descriptor that the caller passed in stays
    // readable after the drop.
    _droppedEntries.push_back(_entries.release(entry->descriptor()));

    Database* database = _collection->getDatabase();
    try {
        // Cleared without asking whether this is the _id index. haveIdIndex then falls back on the
        // entries, and ensureHaveIdIndex sets the flag again.
        _details->clearSystemFlag(NamespaceDetails::Flag_HaveIdIndex);
        removeIndexFromDisk(indexName, indexNamespace, idxNo);
    } catch (...) {
        log() << "error dropping index: " << indexNamespace << " going to leak some memory to be safe";
        database->_clearCollectionCache(indexNamespace);
        throw;
    }
    database->_clearCollectionCache(indexNamespace);
    checkMagic();
    return Status::OK();
}

// idxNo must be the current slot of indexName. The index's namespace goes first, then its slot,
// then its spec document. Unfinished builds come through here too, from takeUnfinishedIndexes, so
// no entry in _entries is needed.
void IndexCatalog::removeIndexFromDisk(const std::string& indexName, const std::string& indexNamespace, int idxNo) {
    invariant(idxNo >= 0);
    invariant(_details->_catalogFindIndexByName(indexName, true) == idxNo);

    // A namespace that does not exist is accepted silently. Other failures are only warned about,
    // and the slot and spec document are removed all the same.
    const Status status = _collection->getDatabase()->_dropNS(indexNamespace);
    if (status.code() != ErrorCode::NamespaceNotFound && !status.isOK())
        warning() << "couldn't drop extents for " << indexNamespace << " " << status.toString();

    _details->removeIndexSlot(idxNo);
    const int deleted = deleteSystemIndexesEntry(indexName);
    wassert(deleted == 1);
}

int IndexCatalog::deleteSystemIndexesEntry(const std::string& indexName) {
    Database* database = _collection->getDatabase();
    // Both fields are needed: system.indexes holds the specs of all the database's collections,
    // and a name such as _id_ occurs in many of them. Matching the name alone would delete other
    // collections' specs.
    BSONObjBuilder b;
    b.append("ns", _collection->ns());
    b.append("name", indexName);
    // The delete works in the current context's database: this one.
    Client::Context catalogContext(database->indexesName(), database);
    return static_cast<int>(internalQueries().deleteObjects(database->indexesName(), b.obj(), false, false, true));
}

Status IndexCatalog::dropAllIndexes(bool includingIdIndex) {
    Lock::assertWriteLocked(_collection->ns());
    _collection->getDatabase()->_initForWrites();
    BackgroundOperation::assertNoneForNamespace(_collection->ns());
    _collection->cursorCache()->invalidateAll(false);

    // Needed because the loop below calls _dropIndex directly, past the readiness check in
    // dropIndex.
    massert(17348, "cannot dropAllIndexes when index builds in progress", _details->indexBuildsInProgress() == 0);

    bool haveIdIndex = false;
    std::vector<std::string> indexNamesToDrop;
    {
        int seen = 0;
        IndexIterator it = getIndexIterator(true);
        while (it.more()) {
            ++seen;
            const IndexDescriptor* descriptor = it.next();
            if (!includingIdIndex && descriptor->isIdIndex()) {
                haveIdIndex = true;
                continue;
            }
            indexNamesToDrop.push_back(descriptor->indexName());
        }
        // Each slot must have an entry. Specs still held in _unfinishedSpecs have a slot but no
        // entry, so takeUnfinishedIndexes has to run before this method.
        invariant(seen == numIndexesTotal());
    }

    // The names were gathered first because _dropIndex takes entries out of the list that the
    // iterator walks. Each descriptor is found again by its name just before its drop.
    for (const std::string& name : indexNamesToDrop) {
        const IndexDescriptor* descriptor = findIndexByName(name, true);
        invariant(descriptor);
        LOG(1) << "\t dropAllIndexes dropping: " << descriptor->toString();
        IndexCatalogEntry* entry = _entries.find(descriptor);
        invariant(entry);
        _dropIndex(entry);
    }

    Database* database = _collection->getDatabase();
    // Counted afresh from system.indexes, so that the checks below compare three separate records:
    // the slots, the stored specs and the entries.
    const long long numSystemIndexesEntries = countDocumentsWhere(
        database->getCollection(database->indexesName()), equalities("ns", _collection->ns()));

    // haveIdIndex is true only when an _id index was found and spared. Exactly one slot, one ready
    // index, one spec and one entry must then remain; otherwise, including when includingIdIndex
    // is true, all the counts must be zero.
    if (haveIdIndex) {
        fassert(17324, numIndexesTotal() == 1);
        fassert(17325, numIndexesReady() == 1);
        fassert(17326, numSystemIndexesEntries == 1);
        fassert(17336, _entries.size() == 1);
    } else {
        if (numIndexesTotal() || numSystemIndexesEntries || _entries.size()) {
            error() << "about to fassert - "
                    << " numIndexesTotal(): " << numIndexesTotal()
                    << " numSystemIndexesEntries: " << numSystemIndexesEntries
                    << " _entries.size(): " << _entries.size()
                    << " indexNamesToDrop: " << indexNamesToDrop.size() << " haveIdIndex: " << haveIdIndex;
        }
        fassert(17327, numIndexesTotal() == 0);
        fassert(17328, numSystemIndexesEntries == 0);
        fassert(17337, _entries.size() == 0);
    }
    return Status::OK();
}

std::vector<BSONObj> IndexCatalog::takeUnfinishedIndexes() {
    std::vector<BSONObj> specs;
    // The swap empties _unfinishedSpecs, so checkNoLeftoverIndexes passes from here on and drops
    // are possible again. The returned specs become the only record of these builds, and the
    // caller must keep them to rebuild or to pass to recordUnfinishedIndex.
    specs.swap(_unfinishedSpecs);
    for (const BSONObj& spec : specs) {
        const IndexDescriptor descriptor(_collection, spec);
        const int idxNo = _details->_catalogFindIndexByName(descriptor.indexName(), true);
        invariant(idxNo >= 0);
        // Unfinished builds sit behind the ready slots: with two ready indexes the slot must be 2
        // or more. A lower number would mean that a ready index is about to be removed.
        invariant(idxNo >= numIndexesReady());
        removeIndexFromDisk(descriptor.indexName(), descriptor.indexNamespace(), idxNo);
    }
    return specs;
}

Status IndexCatalog::recordUnfinishedIndex(const BSONObj& spec) {
    Lock::assertWriteLocked(_collection->ns());
    checkMagic();
    IndexBuildBlock block(_collection, spec);
    const Status status = block.init();
    if (!status.isOK())
        return status;
    block.abandon();
    // An unfinished index keeps its stored description and slot but no
    // in-memory entry, so writes to the collection feed it no keys; a later
    // build of the recorded description fills it from the collection.
    _entries.release(block.getEntry()->descriptor());
    _collection->infoCache()->reset();
    // A copy is stored, so the held spec does not depend on the caller's buffer. From now on
    // checkNoLeftoverIndexes fails, and with it every drop, until takeUnfinishedIndexes is called.
    _unfinishedSpecs.push_back(spec.getOwned());
    return Status::OK();
}

// ---- expiry ----

Status IndexCatalog::setExpireAfterSeconds(const IndexDescriptor* descriptor, long long seconds) {
    IndexDetails* slot = getIndexDetails(descriptor);
    const BSONObj spec = _collection->docFor(slot->info);
    const BSONElement field = spec.getField("expireAfterSeconds");
    massert(16631, "index does not have an 'expireAfterSeconds' field", !field.eoo());

    // The number is overwritten where it lies in the stored document, so its type and width must
    // stay the same; that is why the new value is written according to the type found there.
    InPlaceNumberWriter writer(field);
    switch (field.type()) {
        case NumberDouble:
            writer.writeNumber(static_cast<double>(seconds));
            break;
        case NumberInt:
            // The field keeps its width; a value it cannot hold would be
            // stored as the smallest int, which expires everything at once.
            if (seconds < std::numeric_limits<int>::min() || seconds > std::numeric_limits<int>::max()) {
                return Status(ErrorCode::BadValue,
                              "expireAfterSeconds " + std::to_string(seconds) +
                                  " does not fit the index's 32-bit field");
            }
            writer.writeInt(static_cast<int>(seconds));
            break;
        case NumberLong:
            writer.writeLong(seconds);
            break;
        default:
            massertFailed(16632, "current 'expireAfterSeconds' is not a number");
    }
    return Status::OK();
}

}  // namespace telvo
