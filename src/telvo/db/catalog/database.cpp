/*
 * Opens and closes one database and looks up, creates, renames and drops its collections. A
 * collection is known by its entry in the namespace index, its document in system.namespaces and a
 * cached Collection object that the Database owns, and the three have to agree. Lookups try a slot
 * read without a lock, then the caches under _collectionLock, then the namespace index. Creation
 * writes the index entry before the catalog document; a drop removes the indexes, the catalog
 * document, the extents and the index entry, in that order. Drop and rename also clear the cached
 * object, which was built on the old details.
 */
#include "telvo/db/catalog/database.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_statistics_observer.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/internal_queries.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/catalog/introspect.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/same_bytes.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/text.h"

namespace telvo {

// The default for uncapped collections in createCollection; a "flags" field in the options
// overrides it.
bool newCollectionsUsePowerOf2Sizes = false;

namespace {

ExportedServerParameter<bool> newCollectionsUsePowerOf2SizesParameter(
    ServerParameterSet::getGlobal(), "newCollectionsUsePowerOf2Sizes", &newCollectionsUsePowerOf2Sizes,
    true, true);

// A normal namespace longer than this is refused at creation.
constexpr std::size_t kMaxNormalNamespaceLength = 120;
// The record size the first extent of a new collection is sized for.
constexpr int kDefaultFirstRecordSize = 128;

// Kept in lower case because validateDBName lowers the name before comparing. The whole name has
// to match: "CON" is refused, "console" is not.
constexpr const char* kReservedDeviceNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// {name: ns}: the catalog documents of a namespace.
BSONObj nameIs(StringData ns) {
    BSONObjBuilder b;
    b.append("name", ns);
    return b.obj();
}

// The namespace of a collection's index.
std::string indexNamespace(StringData collectionNS, StringData indexName) {
    return collectionNS.toString() + ".$" + indexName.toString();
}

// The collection part of a namespace: massert 16886 without a '.'.
StringData collectionPart(StringData ns) {
    // The first '.' separates, so "test.a.b" gives "a.b". A trailing dot, as in "test.", passes
    // here and gives an empty part, which createCollection refuses itself.
    const auto dot = ns.find('.');
    massert(16886, "nsToCollectionSubstring: no .", dot != StringData::npos);
    return ns.substr(dot + 1);
}

}  // namespace

// A '$' marks index namespaces such as "test.c.$_id_" and the free list "test.$freelist". The name
// local.oplog.$main holds one as well but belongs to a real collection, so it is let through by
// exact match.
bool isNormalNamespace(StringData ns) {
    return ns.find('$') == StringData::npos || ns == "local.oplog.rs" || ns == "local.oplog.$main";
}

void massertNamespaceNotIndex(StringData ns, StringData caller) {
    massert(17320,
            "cannot do " + caller.toString() + " on namespace with a $ in it: " + ns.toString(),
            isNormalNamespace(ns));
}

Status Database::validateDBName(StringData dbname) {
    if (dbname.empty())
        return Status(ErrorCode::BadValue, "db name is empty");
    if (dbname.size() > static_cast<std::size_t>(kMaxNameLength))
        return Status(ErrorCode::BadValue, "db name is too long");
    if (dbname.find('.') != StringData::npos)
        return Status(ErrorCode::BadValue, "db name cannot contain a .");
    if (dbname.find(' ') != StringData::npos)
        return Status(ErrorCode::BadValue, "db name cannot contain a space");
    const std::string lower = toLowerCase(dbname);
    for (const char* reserved : kReservedDeviceNames) {
        if (lower == reserved)
            return Status(ErrorCode::BadValue,
                          "db name \"" + dbname.toString() + "\" is a reserved name");
    }
    return Status::OK();
}

// The initialisers read _name and _path, and members are built in declaration order, so the class
// has to declare these two ahead of the members made from them.
Database::Database(const char* name, bool& newDb, const std::string& path)
    : _name(name),
      _path(path),
      _namespaceIndex(_path, _name),
      _extentManager(_name, _path, storageGlobalParams.directoryperdb),
      _profileName(_name + ".system.profile"),
      _namespacesName(_name + ".system.namespaces"),
      _indexesName(_name + ".system.indexes"),
      _extentFreelistName(_name + ".$freelist"),
      _profile(0),
      _magic(0) {
    const Status status = validateDBName(_name);
    if (!status.isOK()) {
        warning() << "tried to open invalid db: " << _name;
        uassertFailed(10028, status.toString());
    }

    try {
        newDb = _namespaceIndex.nsFileMissing();
        _profile = serverGlobalParams.defaultProfilingLevel;
        checkDuplicateUncasedNames(true);
        // Opening an existing database only reads: the free-list namespace
        // is looked up here and created only when the database is written.
        if (!newDb) {
            // The namespace index comes first because the free list is found through it.
            _namespaceIndex.init();
            if (NamespaceDetails* freeList = _namespaceIndex.details(_extentFreelistName))
                _extentManager.initFreeList(freeList);
            openAllFiles();
        }
    } catch (const DBException& e) {
        log() << "warning database " << _path << " " << _name << " could not be opened";
        log() << "DBException " << e.getCode() << ": " << e.what();
        // The destructor does not run for an object whose constructor throws, so the extent
        // manager is reset here. The bare throw passes on the original exception.
        _extentManager.reset();
        throw;
    } catch (const std::exception& e) {
        log() << "warning database " << _path << " " << _name << " could not be opened";
        log() << e.what();
        _extentManager.reset();
        throw;
    }
    _magic = kMagic;
}

Database::~Database() {
    verify(Lock::isW());
    _magic = 0;
    // The slots and the recent list hold raw pointers to objects owned by _collections, so they
    // are emptied before the objects are deleted.
    forgetLastFound();
    _recentCollections.forgetAll();
    for (auto& [ns, collection] : _collections)
        delete collection;
    _collections.clear();
}

void Database::openAllFiles() {
    const Status status = _extentManager.init();
    massert(16966, "_extentManager.init failed: " + status.toString(), status.isOK());
}

void Database::checkDuplicateUncasedNames(bool inHolderLock) const {
    const std::string duplicate = duplicateUncasedName(inHolderLock, _name, _path);
    uassert(13297,
            "db already exists with different case already have: [" + duplicate + "] trying to create [" +
                _name + "]",
            duplicate.empty());
}

// Compares the name, ignoring case, with the databases found under path and those open now; an
// exact match is the database itself and does not count. Without a set the first hit is returned.
// With one, the hits are gathered and the smallest in byte order is returned: for "test" with
// "Test" and "TEST" present, that is "TEST". An empty string means there is none.
std::string Database::duplicateUncasedName(bool inHolderLock,
                                           const std::string& name,
                                           const std::string& path,
                                           std::set<std::string>* duplicates) {
    (void)inHolderLock;
    Lock::assertAtLeastReadLocked(name);
    if (duplicates)
        duplicates->clear();

    std::vector<std::string> candidates;
    collectDatabaseNames(candidates, path);
    std::set<std::string> open;
    globalDatabaseHolder().getAllShortNames(open);
    candidates.insert(candidates.end(), open.begin(), open.end());

    const std::string lowerName = toLowerCase(name);
    for (const std::string& candidate : candidates) {
        if (candidate == name || toLowerCase(candidate) != lowerName)
            continue;
        if (!duplicates)
            return candidate;
        duplicates->insert(candidate);
    }
    if (duplicates && !duplicates->empty())
        return *duplicates->begin();
    return std::string();
}

// Prepares a database for changes that opening left undone: the constructor skips init for a new
// database and does not create a missing free list. It has to run before extents are freed.
void Database::_initForWrites() {
    _namespaceIndex.init();
    if (!_extentManager.hasFreeList())
        _initExtentFreeList();
}

void Database::_initExtentFreeList() {
    NamespaceDetails* details = _namespaceIndex.details(_extentFreelistName);
    if (!details) {
        _namespaceIndex.add_ns(_extentFreelistName, DiskLoc(), false);
        details = _namespaceIndex.details(_extentFreelistName);
        verify(details);
        // Reached only when the free list entry was missing, so its first writing is what the
        // audit records as the creation of the database.
        catalogAudit().createDatabase(_name);
    }
    _extentManager.initFreeList(details);
    verify(_extentManager.hasFreeList());
    LOG(1) << "have free list for " << _extentFreelistName;
}

void Database::forgetLastFound() {
    for (std::atomic<Collection*>& slot : _lastFound)
        slot.store(nullptr, std::memory_order_release);
}

// Different names can share a slot, so a hit counts only when the whole name matches, length
// first. The acquire load pairs with the release stores in _getCollectionUnder, so a thread that
// sees the pointer also sees the finished object.
Collection* Database::getCollection(StringData ns) {
    // A name found before passed _getCollectionUnder's database check when
    // it was found, and would pass it again.
    Collection* const last = _lastFound[lastFoundSlot(ns)].load(std::memory_order_acquire);
    const std::size_t size = ns.size();
    if (last && last->ns().size() == size && sameBytes(last->ns().data(), ns.rawData(), size))
        return last;
    return _getCollectionUnder(ns);
}

// A name moves closer with repeated lookups. The first call builds the object and stores it in
// _collections alone; the second finds it there and adds it to the recent list and its slot; the
// third is answered from the slot without the lock, unless the slot was cleared or reused
// meanwhile.
Collection* Database::_getCollectionUnder(StringData ns) {
    mutex::Guard lk(_collectionLock);
    // As for the collection found last, so for the ones found before it.
    if (Collection* found = _recentCollections.find(ns)) {
        _lastFound[lastFoundSlot(ns)].store(found, std::memory_order_release);
        return found;
    }

    verify(_name == nsToDatabaseSubstring(ns));
    auto it = _collections.find(std::string_view(ns.rawData(), ns.size()));
    if (it != _collections.end() && it->second) {
        _recentCollections.remember(ns, it->second);
        _lastFound[lastFoundSlot(ns)].store(it->second, std::memory_order_release);
        return it->second;
    }

    // A missing namespace is not cached, so a collection created later under this name is found by
    // the next lookup.
    NamespaceDetails* details = _namespaceIndex.details(ns);
    if (!details)
        return nullptr;

    Collection* collection = new Collection(ns, details, this);
    // An entry whose pointer is null is filled in place, because emplace would leave an existing
    // key unchanged and the new object would be lost.
    if (it != _collections.end())
        it->second = collection;
    else
        _collections.emplace(ns.toString(), collection);
    return collection;
}

Collection* Database::getOrCreateCollection(StringData ns) {
    if (Collection* collection = getCollection(ns))
        return collection;
    return createCollection(ns);
}

void Database::_clearCollectionCache(StringData ns) {
    mutex::Guard lk(_collectionLock);
    _clearCollectionCache_inlock(ns);
}

// The caller holds _collectionLock. A name absent from the map needs no further work, because the
// slots and the recent list are filled only from the map's entries. For a present name their
// pointers go before the delete, or a later lookup could return a freed object.
void Database::_clearCollectionCache_inlock(StringData ns) {
    verify(_name == nsToDatabaseSubstring(ns));
    auto it = _collections.find(std::string_view(ns.rawData(), ns.size()));
    if (it == _collections.end())
        return;
    forgetLastFound();
    _recentCollections.forget(ns);
    delete it->second;
    _collections.erase(it);
}

// The namespace must not exist yet. From add_ns until the default space is allocated, a
// DBException undoes the creation through _abandonCreatedCollection. Callers that allocate extents
// themselves, as _createCollectionWithOptions does, pass false for allocateDefaultSpace.
Collection* Database::createCollection(StringData ns,
                                       bool capped,
                                       const BSONObj* options,
                                       bool allocateDefaultSpace) {
    verify(_namespaceIndex.details(ns) == nullptr);
    massertNamespaceNotIndex(ns, "createCollection");

    if (serverGlobalParams.configsvr && !ns.startsWith("config.") && !ns.startsWith("local.") &&
        !ns.startsWith("admin.")) {
        uassertFailed(14037, "can't create user databases on a --configsvr instance");
    }

    if (isNormalNamespace(ns) && ns.size() > kMaxNormalNamespaceLength) {
        uassertFailed(17381,
                      "fully qualified namespace " + ns.toString() + " is too long (max is " +
                          std::to_string(kMaxNormalNamespaceLength) + " bytes)");
    }

    // An explicit "flags" replaces the server default entirely: {flags: 0} leaves power-of-two
    // sizes off even when the parameter is on.
    int userFlags = 0;
    if (options && options->hasFieldNamed("flags")) {
        const BSONElement flags = options->getField("flags");
        uassert(17351, "flags must be a number", flags.isNumber());
        userFlags = flags.numberInt();
    } else if (newCollectionsUsePowerOf2Sizes && !capped) {
        userFlags = NamespaceDetails::Flag_UsePowerOf2Sizes;
    }

    // The collection part is checked before anything is written, so that a
    // refused name leaves no namespace or catalog entry behind.
    uassert(17316, "cannot create a blank collection", !collectionPart(ns).empty());

    catalogAudit().createCollection(ns);
    _namespaceIndex.add_ns(ns, DiskLoc(), capped);
    Collection* collection = nullptr;
    try {
        // When system.namespaces does not exist yet, this call creates it through
        // createCollection. The nesting ends there, because the catalog gets no entry for itself.
        _addNamespaceToCatalog(ns, options);

        if (collectionPart(ns).startsWith("system."))
            catalogAuthorization().createAuthzCollectionIndexes(ns);

        collection = getCollection(ns);
        verify(collection);

        if (userFlags != 0)
            collection->details()->setUserFlag(userFlags);

        if (allocateDefaultSpace)
            collection->increaseStorageSize(Extent::initialSize(kDefaultFirstRecordSize), false);
    } catch (const DBException&) {
        _abandonCreatedCollection(ns);
        throw;
    }

    if (collection->requiresIdIndex()) {
        const bool autoIndexId =
            !options || !options->hasFieldNamed("autoIndexId") || options->getField("autoIndexId").trueValue();
        if (autoIndexId)
            uassertStatusOK(collection->getIndexCatalog()->ensureHaveIdIndex());
    }
    return collection;
}

void Database::_abandonCreatedCollection(StringData ns) {
    // A creation that failed before the collection had any space takes its
    // namespace and catalog entry back, so that nothing half made remains.
    NamespaceDetails* details = _namespaceIndex.details(ns);
    if (!details || !details->firstExtent().isNull())
        return;
    // The catalog document and the cached object go first, since the object was built on the
    // details that kill_ns removes.
    deleteDocumentsWhere(getCollection(_namespacesName), nameIs(ns));
    _clearCollectionCache(ns);
    _namespaceIndex.kill_ns(ns);
}

void Database::_addNamespaceToCatalog(StringData ns, const BSONObj* options) {
    LOG(1) << "Database::_addNamespaceToCatalog ns: " << ns;
    if (collectionPart(ns) == "system.namespaces")
        return;
    if (ns == _extentFreelistName)
        return;

    // A collection made with {create: "c", capped: true} is listed as {name: "test.c", options:
    // {create: "c", capped: true}}. Without options the field is left out.
    BSONObjBuilder b;
    b.append("name", ns);
    if (options)
        b.append("options", *options);
    const BSONObj entry = b.obj();

    Collection* catalog = getCollection(_namespacesName);
    if (!catalog)
        catalog = createCollection(_namespacesName);
    uassertStatusOK(catalog->insertDocument(entry, false).getStatus());
}

// The details are read until the extents are freed, so kill_ns comes last. The cached Collection
// is not touched here; dropCollection clears it afterwards.
Status Database::_dropNS(StringData ns) {
    NamespaceDetails* details = _namespaceIndex.details(ns);
    if (!details)
        return Status(ErrorCode::NamespaceNotFound, "ns not found: " + ns.toString());

    BackgroundOperation::assertNoneForNamespace(ns);

    {
        // The delete works in the current context's database: this one.
        Client::Context catalogContext(_namespacesName, this);
        internalQueries().deleteObjects(_namespacesName, nameIs(ns), false, false, true);
    }

    // A collection that never got space has a null first extent and skips this. Otherwise the free
    // list must exist before the chain is freed, and both ends are then cleared so that the
    // details no longer lead to extents given away.
    if (!details->firstExtent().isNull()) {
        _initForWrites();
        _extentManager.freeExtents(details->firstExtent(), details->lastExtent());
        details->setFirstExtent(DiskLoc());
        details->setLastExtent(DiskLoc());
    }

    _namespaceIndex.kill_ns(ns);
    return Status::OK();
}

// Dropping a name that does not exist succeeds. Of the system collections only system.profile can
// go, and only with profiling off. The indexes are dropped ahead of the namespace whose details
// list them; when that fails, the error is returned before _dropNS is reached.
Status Database::dropCollection(StringData ns) {
    LOG(1) << "dropCollection: " << ns;
    massertNamespaceNotIndex(ns, "dropCollection");

    Collection* collection = getCollection(ns);
    if (!collection)
        return Status::OK();

    _initForWrites();

    verify(nsToDatabaseSubstring(ns) == _name);
    const StringData coll = collectionPart(ns);
    if (coll.startsWith("system.")) {
        if (coll != "system.profile")
            return Status(ErrorCode::IllegalOperation, "can't drop system ns");
        if (_profile != 0)
            return Status(ErrorCode::IllegalOperation,
                          "turn off profiling before dropping system.profile collection");
    }

    BackgroundOperation::assertNoneForNamespace(ns);
    catalogAudit().dropCollection(ns);

    try {
        const Status status = collection->getIndexCatalog()->dropAllIndexes(true);
        if (!status.isOK()) {
            warning() << "could not drop collection, trying to drop indexes" << ns << " because of "
                      << status.toString();
            return status;
        }
    } catch (const DBException& e) {
        const std::string text = "drop: dropIndexes for collection failed. cause: " + std::string(e.what()) +
                                 ". See " + kDataRecoveryPage;
        warning() << text;
        return Status(ErrorCode::InternalError, text);
    }

    verify(collection->details()->getTotalIndexCount() == 0);
    LOG(1) << "\t dropIndexes done";

    collectionStatisticsObserver().collectionDropped(ns);

    const Status dropped = _dropNS(ns);
    // The cached object goes whatever the removal answered: its record may
    // be half gone.
    _clearCollectionCache(ns);
    return dropped;
}

// Serves collections and index namespaces alike. A missing source or an existing target is refused
// before anything changes.
Status Database::_renameSingleNamespace(StringData fromNS, StringData toNS, bool stayTemps) {
    NamespaceDetails* from = _namespaceIndex.details(fromNS);
    if (!from)
        return Status(ErrorCode::BadValue, "from namespace doesn't exist");
    if (_namespaceIndex.details(toNS))
        return Status(ErrorCode::BadValue, "to namespace already exists");

    {
        mutex::Guard lk(_collectionLock);
        _clearCollectionCache_inlock(fromNS);
        _clearCollectionCache_inlock(toNS);
    }

    // The new entry is made from the old details and then takes over their extra blocks, so fromNS
    // has to exist until both steps are done. When the second step throws, the new entry is
    // removed and the old one still stands.
    _namespaceIndex.add_ns(toNS, from);
    try {
        NamespaceDetails* to = _namespaceIndex.details(toNS);
        verify(to);
        to->copyExtraBlocksFrom(toNS, _namespaceIndex, from);
    } catch (const DBException&) {
        _namespaceIndex.kill_ns(toNS);
        _clearCollectionCache(toNS);
        throw;
    }

    _namespaceIndex.kill_ns(fromNS);
    _clearCollectionCache(fromNS);

    Collection* catalog = getCollection(_namespacesName);
    const BSONObj oldEntry = findFirstDocumentWhere(catalog, nameIs(fromNS));
    if (oldEntry.isEmpty())
        return Status(ErrorCode::InternalError, "can't find system.namespaces entry");

    // The "temp" field is left out unless it is to stay, because clearTmpCollections would
    // otherwise drop the renamed collection.
    BSONObjBuilder options;
    BSONObjIterator fields(oldEntry.getObjectField("options"));
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        const StringData name = field.fieldNameSlice();
        if (name == "create")
            options.append("create", toNS);
        else if (name == "temp" && !stayTemps)
            continue;
        else
            options.append(field);
    }
    const BSONObj newOptions = options.obj();
    _addNamespaceToCatalog(toNS, newOptions.isEmpty() ? nullptr : &newOptions);

    deleteDocumentsWhere(catalog, nameIs(fromNS));
    return Status::OK();
}

Status Database::renameCollection(StringData fromNS, StringData toNS, bool stayTemp) {
    catalogAudit().renameCollection(fromNS, toNS);
    const Status moved = _renameSingleNamespace(fromNS, toNS, stayTemp);
    if (!moved.isOK())
        return moved;

    NamespaceDetails* details = _namespaceIndex.details(toNS);
    verify(details);

    BSONObjBuilder specQuery;
    specQuery.append("ns", fromNS);
    const BSONObj specsOfFrom = specQuery.obj();
    // Each round moves one spec and deletes its old document, so the same query finds the next
    // one. The loop ends when no spec names fromNS any more or a step fails.
    for (;;) {
        const BSONObj oldSpec = findFirstDocumentWhere(getCollection(_indexesName), specsOfFrom);
        if (oldSpec.isEmpty())
            break;
        const Status status = _renameIndexSpec(oldSpec, details, fromNS, toNS);
        if (!status.isOK())
            return status;
    }
    // A collection object built while the specs moved would hold the old
    // ones.
    _clearCollectionCache(toNS);

    collectionStatisticsObserver().collectionDropped(fromNS);
    return Status::OK();
}

// Moves one index in a fixed order: the new spec is inserted, the slot is pointed at it, the index
// namespace is renamed, and the old spec is deleted. When test.a becomes test.b, its index x_1
// moves from "test.a.$x_1" to "test.b.$x_1".
Status Database::_renameIndexSpec(const BSONObj& oldSpec,
                                  NamespaceDetails* details,
                                  StringData fromNS,
                                  StringData toNS) {
    const std::string indexName = oldSpec.getField("name").str();
    // The slot is found before anything is written, so that a spec no
    // ready index uses leaves the catalog as it was.
    const int slot = details->_catalogFindIndexByName(indexName, false);
    if (slot < 0 || details->idx(slot).info.obj().getField("ns").str() != fromNS) {
        return Status(ErrorCode::InternalError,
                      "no ready index named " + indexName + " for the index spec of " + fromNS.toString());
    }

    BSONObjBuilder newSpec;
    BSONObjIterator fields(oldSpec);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        if (field.fieldNameSlice() == "ns")
            newSpec.append("ns", toNS);
        else
            newSpec.append(field);
    }
    Collection* indexes = getCollection(_indexesName);
    const StatusWith<DiskLoc> inserted = indexes->insertDocument(newSpec.obj(), false);
    if (!inserted.isOK())
        return inserted.getStatus();

    IndexDetails& index = details->idx(slot);
    // Saved before info is overwritten, because the final delete needs the old location.
    const DiskLoc oldSpecLoc = index.info;
    const std::string oldIndexNS = indexNamespace(fromNS, index.info.obj().getField("name").str());
    // The journal is told of the write before the value changes; the assignment goes through the
    // pointer that writing() returns.
    getDur().writing(&index)->info = inserted.getValue();
    const std::string newIndexNS = indexNamespace(toNS, indexName);

    const Status moved = _renameSingleNamespace(oldIndexNS, newIndexNS, false);
    if (!moved.isOK())
        return moved;

    indexes->deleteDocument(oldSpecLoc, true);
    return Status::OK();
}

// The names are collected first and dropped after the runner is gone, because a drop deletes from
// system.namespaces, the very collection being scanned. The caller holds the write lock.
void Database::clearTmpCollections() {
    Lock::assertWriteLocked(_name);
    Client::Context ctx(_name, _path);

    std::vector<std::string> toDelete;
    {
        std::unique_ptr<Runner> runner = internalQueries().collectionScan(_namespacesName, 1);
        BSONObj entry;
        Runner::RunnerState state;
        while ((state = runner->getNext(&entry, nullptr)) == Runner::RUNNER_ADVANCED) {
            if (!entry.getFieldByDottedPath("options.temp").trueValue())
                continue;
            const std::string ns = entry.getField("name").str();
            // Index namespaces are passed over: they go with their collection, and dropCollection
            // would assert on the '$'.
            if (isNormalNamespace(ns))
                toDelete.push_back(ns);
        }
        if (state != Runner::RUNNER_EOF)
            warning() << "Internal error while reading collection " << _namespacesName;
    }

    for (const std::string& ns : toDelete) {
        const Status status = dropCollection(ns);
        if (!status.isOK())
            warning() << "could not drop temp collection '" << ns << "': " << status.toString();
    }
}

// Levels 1 and 2 need the profile collection, and _profile changes only once that is there, so a
// failure keeps the old level. Level 0 leaves the collection in place, after which dropCollection
// accepts system.profile.
bool Database::setProfilingLevel(int newLevel, std::string& errmsg) {
    if (newLevel == _profile)
        return true;
    if (newLevel < 0 || newLevel > 2) {
        errmsg = "profiling level has to be >=0 and <= 2";
        return false;
    }
    if (newLevel == 0) {
        _profile = 0;
        return true;
    }
    verify(cc().getContext() && cc().getContext()->db() == this);
    if (!getOrCreateProfileCollection(this, true, &errmsg))
        return false;
    _profile = newLevel;
    return true;
}

// The holder forgets the database before it is deleted, so that no later lookup there returns a
// dead pointer, and the context is cleared because it refers to the same object. A background
// operation in progress is only logged. The destructor checks for the global write lock once more.
void Database::closeDatabase(const std::string& name, const std::string& path) {
    verify(Lock::isW());
    Client::Context* ctx = cc().getContext();
    verify(ctx);
    verify(ctx->inDB(name, path));
    Database* database = ctx->db();
    verify(database->name() == name);

    replicationFace().oplogCheckCloseDatabase(database);

    if (BackgroundOperation::inProgressForDatabase(name))
        log() << "warning: bg op in prog during close db? " << name;

    globalDatabaseHolder().erase(name, path);
    ctx->_clear();
    delete database;
}

}  // namespace telvo
