/*
 * Records what a shard must hand over while one chunk moves away from it, and serves that in
 * batches. A started migration scans the shard-key index into the clone set, which nextCloneBatch
 * then empties. Meanwhile a write listener feeds captureWrite, which queues ids in _deleted and
 * _reload for nextModsBatch to drain. The one state object outlives each migration, so done must
 * leave its containers empty and its memory count at zero: start verifies this.
 */
#include "telvo/s/shard/migrate_donor.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/migrate_timing.h"
#include "telvo/util/elapsed_tracker.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

// The largest user document; a clone batch stops 1024 bytes short of it.
constexpr long long kMaxCloneBatchBytes = 16 * 1024 * 1024;
constexpr long long kCloneBatchMarginBytes = 1024;
// The bytes of ids and documents one modification batch carries.
constexpr long long kModsBatchBytes = 1024 * 1024;
// The chunk's object limit plus one.
constexpr long long kMaxCloneLocations = 250001;

// {_id: <the element>}, owned.
BSONObj idDocument(const BSONElement& id) {
    BSONObjBuilder b;
    b.append(id);
    return b.obj();
}

// value as a 32-bit integer while its magnitude is below 2^30, a double
// below 2^40, a 64-bit integer beyond.
void appendSizeNumber(BSONObjBuilder& result, StringData name, long long value) {
    const long long magnitude = value < 0 ? -value : value;
    if (magnitude < (1LL << 30))
        result.append(name, static_cast<int>(value));
    else if (magnitude < (1LL << 40))
        result.append(name, static_cast<double>(value));
    else
        result.append(name, value);
}

// The bytes an array element holding doc adds: type byte, index name and
// its zero byte, the document.
long long arrayElementBytes(int index, const BSONObj& doc) {
    // BSON names array elements by their decimal index, so the cost grows with the position: a
    // 40-byte document takes 43 bytes at index 9 and 44 at index 10.
    return 1 + static_cast<long long>(std::to_string(index).size()) + 1 + doc.objsize();
}

// Every write of the server, heard where the write paths report it.
class MigrationCaptureListener final : public WriteListener {
public:
    MigrationCaptureListener() {
        addObservingWriteListener(this);
    }
    // A migration that starts after a write was asked about collects the
    // chunk's locations under a lock the write holds, so it clones the
    // document as written: it misses nothing the capture would have noted.
    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        (void)ns;
        // The namespace is not looked at: _ns needs _mutex, while the active flag needs no lock. A
        // write to another collection is let through here and dropped by captureWrite.
        return migrateFromStatus().capturesWrites();
    }
    void onWrite(const WriteEvent& write) override {
        // fromMigrate arrives in captureWrite as notInActiveChunk, which keeps deletes made by a
        // migration out of _deleted.
        logOpForSharding(writeOpName(write.op), write.ns, write.obj, write.o2, write.fullObj, write.fromMigrate);
    }
};

}  // namespace

MigrateFromStatus& migrateFromStatus() {
    // Never destroyed: writer threads may still report writes while the
    // process exits.
    static MigrateFromStatus* const donor = new MigrateFromStatus;
    return *donor;
}

namespace {
// Constructing this object at program start is what connects the donor state to the write paths.
MigrationCaptureListener migrationCaptureListener;
}  // namespace

// _mutex is held throughout, so of two callers at once one starts and the other gets false.
// _active is set last: a reader that sees it and then takes _mutex finds the namespace and bounds
// complete.
bool MigrateFromStatus::start(const std::string& ns,
                              const BSONObj& min,
                              const BSONObj& max,
                              const BSONObj& shardKeyPattern) {
    std::lock_guard<std::mutex> lk(_mutex);
    if (_active)
        return false;

    verify(!min.isEmpty());
    verify(!max.isEmpty());
    verify(ns.size());

    _ns = ns;
    _min = min.getOwned();
    _max = max.getOwned();
    _shardKeyPattern = shardKeyPattern.getOwned();

    {
        std::lock_guard<SpinLock> locs(_cloneLocsLock);
        verify(_cloneLocs.size() == 0);
    }
    verify(_deleted.size() == 0);
    verify(_reload.size() == 0);
    verify(_memoryUsed.load() == 0);

    _active = true;
    return true;
}

void MigrateFromStatus::done() {
    log() << "MigrateFromStatus::done About to acquire global write lock to exit critical section";

    // The runner deregisters itself under a database read lock: before the
    // global lock.
    _dummyRunner.reset();

    // Writers append to the id lists and nextModsBatch drains them under database locks, so the
    // global write lock is what keeps both away while the lists are cleared.
    Lock::GlobalWrite lk;
    log() << "MigrateFromStatus::done Global lock acquired";

    {
        std::lock_guard<SpinLock> locs(_cloneLocsLock);
        _deleted.clear();
        _reload.clear();
        _cloneLocs.clear();
    }
    _memoryUsed.store(0);

    std::lock_guard<std::mutex> guard(_mutex);
    // The flags fall after the containers are empty, so a start that finds _active false also
    // passes its checks. Waiters are released even if setCriticalSection(false) was not called.
    _inCriticalSection = false;
    _active = false;
    _criticalSectionChanged.notify_all();
}

bool MigrateFromStatus::isMigrationActive() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _active;
}

bool MigrateFromStatus::getInCriticalSection() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _inCriticalSection;
}

void MigrateFromStatus::setCriticalSection(bool inCritical) {
    std::lock_guard<std::mutex> lk(_mutex);
    _inCriticalSection = inCritical;
    _criticalSectionChanged.notify_all();
}

bool MigrateFromStatus::waitTillNotInCriticalSection(int maxSecondsToWait) {
    // done needs the global write lock, so a caller waiting here with a database lock could hold
    // up the very end it waits for.
    verify(!Lock::isLocked());
    // One deadline for the whole wait: a spurious wake-up, or a notify that leaves the section on,
    // goes back to waiting without gaining time.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(maxSecondsToWait);
    std::unique_lock<std::mutex> lk(_mutex);
    while (_inCriticalSection) {
        if (_criticalSectionChanged.wait_until(lk, deadline) == std::cv_status::timeout)
            return !_inCriticalSection;
    }
    return true;
}

// Works on copies of the bounds, so that _mutex is released before the update case reads the
// database. Repeats are kept: three updates of one document inside the chunk make three entries.
void MigrateFromStatus::captureWrite(const char* opstr,
                                     const char* ns,
                                     const BSONObj& obj,
                                     const BSONObj* patt,
                                     bool notInActiveChunk) {
    BSONObj min;
    BSONObj max;
    BSONObj shardKeyPattern;
    std::string migratingNs;
    if (!_active.load())
        return;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_active || _ns != ns)
            return;
        min = _min;
        max = _max;
        shardKeyPattern = _shardKeyPattern;
        migratingNs = _ns;
    }

    // Filtered before the _id lookup, so that these operations cause no warning below. For a plain
    // "d", opstr[1] is the terminating zero, which tells a delete from "db".
    const char op = opstr[0];
    if (op == 'n' || op == 'c' || (op == 'd' && opstr[1] == 'b'))
        return;

    const BSONElement ide = patt ? patt->getField("_id") : obj.getField("_id");
    if (ide.eoo()) {
        warning() << migrateLog << "logOpForSharding got mod with no _id, ignoring  obj: " << obj;
        return;
    }
    const BSONObj id = idDocument(ide);

    BSONObj doc;
    switch (op) {
        case 'd':
            // A delete is not checked against the bounds, as its shard key is not looked up. With
            // the chunk [10, 20) a deleted {_id: 4, a: 30} is queued too.
            if (notInActiveChunk)
                return;
            _deleted.push_back(id);
            // The 5 is the length prefix and end byte BSON puts around the element: an int _id
            // takes 9 bytes, so the entry counts as 14.
            _memoryUsed.fetch_add(ide.size() + 5);
            return;
        case 'i':
            doc = obj;
            break;
        case 'u':
            // obj may hold only modifiers such as $set, so the document is read back as it now
            // stands. With the chunk [10, 20), a move from a: 25 to a: 19 is queued and one from
            // 15 to 50 is not.
            if (!Helpers::findById(cc(), migratingNs, id, doc)) {
                warning() << migrateLog << "logOpForSharding couldn't find: " << ide
                          << " even though should have";
                return;
            }
            break;
        default:
            return;
    }

    if (isInRange(doc, min, max, shardKeyPattern)) {
        _reload.push_back(id);
        _memoryUsed.fetch_add(ide.size() + 5);
    }
}

bool MigrateFromStatus::storeCurrentLocs(long long maxChunkSize, std::string& errmsg, BSONObjBuilder& result) {
    std::string ns;
    BSONObj min;
    BSONObj max;
    BSONObj shardKeyPattern;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        ns = _ns;
        min = _min;
        max = _max;
        shardKeyPattern = _shardKeyPattern;
    }

    Client::ReadContext ctx(ns);
    Collection* collection = ctx.ctx().db()->getCollection(ns);
    if (!collection) {
        errmsg = "ns not found, should be impossible";
        return false;
    }

    // Once per migration: the runner made here stays until done, even when a later step returns
    // false.
    invariant(_dummyRunner.get() == nullptr);
    // Registered before the scan, because the scan may yield its lock: a document deleted in such
    // a gap then leaves the clone set instead of staying as a dangling location.
    _dummyRunner = std::make_unique<DummyRunner>(*this, ns, collection);

    const IndexDescriptor* idx = collection->getIndexCatalog()->findIndexByPrefix(shardKeyPattern, true);
    if (!idx) {
        errmsg = "can't find index in storeCurrentLocs" + causedBy(errmsg);
        return false;
    }

    // The index may have more fields than the shard key, so the bounds are padded to its pattern.
    // Both get the same treatment, so this chunk's upper key equals the lower key of a chunk that
    // begins there.
    const KeyPattern kp(idx->keyPattern());
    const BSONObj lower = Helpers::stripFieldNames(kp.padRangeBound(min, false));
    const BSONObj upper = Helpers::stripFieldNames(kp.padRangeBound(max, false));
    std::unique_ptr<Runner> runner = InternalPlanner::indexScan(collection, idx, lower, upper, false);
    runner->setYieldPolicy(Runner::YIELD_AUTO);

    // The limit is a record count from the collection's average size, with 30% of slack. For
    // maxChunkSize 1000 and an average of 120 it is 1000 / 120 = 8, then 8 * 130 / 100 = 10. An
    // average above maxChunkSize gives 0, so one record is already too many.
    const long long recCount = collection->numRecords();
    long long avgRecSize = 0;
    long long maxRecsWhenFull = kMaxCloneLocations;
    if (recCount > 0) {
        avgRecSize = collection->dataSize() / recCount;
        if (avgRecSize > 0)
            maxRecsWhenFull = std::min(maxRecsWhenFull, (maxChunkSize / avgRecSize) * 130 / 100);
    }

    long long recCountInRange = 0;
    bool isLargeChunk = false;
    DiskLoc loc;
    // Past the limit the scan goes on counting without storing locations, so that the estimate
    // covers the whole range. With a limit of 10 the set stops growing at 11 entries.
    while (runner->getNext(nullptr, &loc) == Runner::RUNNER_ADVANCED) {
        if (!isLargeChunk) {
            std::lock_guard<SpinLock> locs(_cloneLocsLock);
            _cloneLocs.insert(loc);
        }
        if (++recCountInRange > maxRecsWhenFull)
            isLargeChunk = true;
    }
    runner.reset();

    if (isLargeChunk) {
        warning() << migrateLog << "can't move chunk of size (approximately) " << recCountInRange * avgRecSize
                  << " because maximum size allowed to move is " << maxChunkSize << " ns: " << ns << " " << min
                  << " -> " << max;
        result.append("chunkTooBig", true);
        appendSizeNumber(result, "estimatedChunkSize", recCountInRange * avgRecSize);
        errmsg = "chunk too big to move";
        return false;
    }

    std::lock_guard<SpinLock> locs(_cloneLocsLock);
    log() << migrateLog << "moveChunk number of documents: " << _cloneLocs.size();
    return true;
}

// A pass of the loop copies documents under a read lock until the tracker's interval is over, a
// record is not in memory, the batch is full or the set is empty. The first two only release the
// locks for a while; the last two finish the batch.
bool MigrateFromStatus::nextCloneBatch(std::string& errmsg, BSONObjBuilder& result) {
    std::string ns;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_active) {
            errmsg = "not active";
            return false;
        }
        ns = _ns;
    }

    ElapsedTracker tracker(128, 10);

    long long allocSize;
    {
        Client::ReadContext ctx(ns);
        Collection* collection = ctx.ctx().db()->getCollection(ns);
        verify(collection);
        std::lock_guard<SpinLock> locs(_cloneLocsLock);
        const long long records = collection->numRecords();
        const long long avgRecSize = records == 0 ? 5 : collection->dataSize() / records;
        allocSize = std::min(kMaxCloneBatchBytes,
                             (avgRecSize + 12) * static_cast<long long>(_cloneLocs.size()));
    }
    BSONArrayBuilder objects(static_cast<int>(std::max<long long>(allocSize, 64)));
    long long arrayBytes = 5;
    int count = 0;
    // The record paged in by the last pass: taken without asking again, so
    // that a page the residency estimate never reports cannot stall the
    // batch.
    DiskLoc pagedIn;

    while (true) {
        bool filledBuffer = false;
        // Declared outside the inner block so that it outlives the read context: the record is
        // touched after the database lock is gone, while the mapped files stay locked.
        std::optional<MappedFilesSharedLock> fileLock;
        Record* recordToTouch = nullptr;
        {
            Client::ReadContext ctx(ns);
            Collection* collection = ctx.ctx().db()->getCollection(ns);
            verify(collection);
            std::lock_guard<SpinLock> locs(_cloneLocsLock);
            auto it = _cloneLocs.begin();
            for (; it != _cloneLocs.end(); ++it) {
                if (tracker.intervalHasElapsed())
                    break;
                Record* record = collection->getRecordStore()->recordFor(*it);
                if (*it != pagedIn && !Record::blockLikelyInMemory(record->data())) {
                    fileLock.emplace();
                    recordToTouch = record;
                    pagedIn = *it;
                    break;
                }
                const BSONObj doc = collection->docFor(*it);
                const long long elementBytes = arrayElementBytes(count, doc);
                // The first document goes in whatever its size, or one near 16MB would block the
                // clone for good. Later, with 16,000,000 bytes in the array, a document of 776,192
                // just fits (the sum is 16,777,216) and one of 776,193 waits for the next batch.
                if (count > 0 && arrayBytes + doc.objsize() + kCloneBatchMarginBytes > kMaxCloneBatchBytes) {
                    filledBuffer = true;
                    break;
                }
                objects.append(doc);
                arrayBytes += elementBytes;
                ++count;
            }
            // Removes exactly what this pass appended; the record it stopped at stays for the next
            // pass or batch.
            _cloneLocs.erase(_cloneLocs.begin(), it);
            if (_cloneLocs.empty() || filledBuffer)
                break;
        }
        if (recordToTouch) {
            recordToTouch->touch();
            fileLock.reset();
        }
    }

    result.appendArray("objects", objects.arr());
    return true;
}

// Deletes go first and share one budget with the reloads, so a long list of deletes can leave the
// reloads for later calls. An entry taken adds at least its id to size, so a size of 0 means that
// both lists were empty.
bool MigrateFromStatus::nextModsBatch(std::string& errmsg, BSONObjBuilder& result) {
    std::string ns;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_active) {
            errmsg = "no active migration!";
            return false;
        }
        ns = _ns;
    }

    std::lock_guard<std::mutex> oneBatchAtATime(_modsBatchMutex);
    long long size = 0;
    {
        Client::ReadContext ctx(ns);
        appendIdBatch(_deleted, "deleted", size, false, result);
        appendIdBatch(_reload, "reload", size, true, result);
    }
    result.append("size", size);
    return true;
}

void MigrateFromStatus::appendIdBatch(std::list<BSONObj>& list,
                                      const char* name,
                                      long long& size,
                                      bool lookUp,
                                      BSONObjBuilder& result) {
    if (list.empty() || size > kModsBatchBytes)
        return;

    std::string ns;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        ns = _ns;
    }
    BSONArrayBuilder arr(result.subarrayStart(name));
    while (!list.empty() && size < kModsBatchBytes) {
        const BSONObj id = list.front();
        if (lookUp) {
            BSONObj full;
            // An id whose document is gone is consumed and leaves nothing in the array. Its
            // delete, if captured, stands in _deleted by itself.
            if (Helpers::findById(cc(), ns, id, full)) {
                arr.append(full);
                size += full.objsize();
            }
        } else {
            arr.append(id);
        }
        // _memoryUsed is not lowered here; it counts what was captured since the start and returns
        // to zero in done.
        list.pop_front();
        size += id.objsize();
    }
    arr.done();
}

long long MigrateFromStatus::pendingCloneCount() {
    std::lock_guard<SpinLock> locs(_cloneLocsLock);
    return static_cast<long long>(_cloneLocs.size());
}

void MigrateFromStatus::forgetLocation(const DiskLoc& loc) {
    std::lock_guard<SpinLock> locs(_cloneLocsLock);
    _cloneLocs.erase(loc);
}

MigrateFromStatus::DummyRunner::DummyRunner(MigrateFromStatus& donor, const std::string& ns, Collection* collection)
    : _donor(donor), _ns(ns), _collection(collection) {
    _collection->cursorCache()->registerRunner(this);
}

// After kill there is no collection to deregister from, and no lock is taken.
MigrateFromStatus::DummyRunner::~DummyRunner() {
    if (!_collection)
        return;
    Client::ReadContext ctx(_ns);
    Collection* collection = ctx.ctx().db()->getCollection(_ns);
    invariant(_collection == collection);
    _collection->cursorCache()->deregisterRunner(this);
}

void MigrateFromStatus::DummyRunner::setYieldPolicy(YieldPolicy) {
    invariant(false);
}
Runner::RunnerState MigrateFromStatus::DummyRunner::getNext(BSONObj*, DiskLoc*) {
    invariant(false);
}
bool MigrateFromStatus::DummyRunner::isEOF() {
    invariant(false);
}
// The location must be forgotten before another record can take its place, or the clone could send
// a document from outside the chunk. Other invalidation types leave the set alone.
void MigrateFromStatus::DummyRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (type == INVALIDATION_DELETION)
        _donor.forgetLocation(dl);
}
void MigrateFromStatus::DummyRunner::kill() {
    _collection = nullptr;
}
void MigrateFromStatus::DummyRunner::saveState() {
    invariant(false);
}
bool MigrateFromStatus::DummyRunner::restoreState() {
    invariant(false);
}
const std::string& MigrateFromStatus::DummyRunner::ns() {
    invariant(false);
}
Collection* MigrateFromStatus::DummyRunner::collection() {
    return _collection;
}
Status MigrateFromStatus::DummyRunner::getInfo(TypeExplain**, PlanInfo**) const {
    return Status(ErrorCode::InternalError, "no");
}

DonorMigrationGuard::DonorMigrationGuard(const std::string& ns,
                                         const BSONObj& min,
                                         const BSONObj& max,
                                         const BSONObj& shardKeyPattern)
    : _startedHere(migrateFromStatus().start(ns, min, max, shardKeyPattern)) {}

DonorMigrationGuard::~DonorMigrationGuard() {
    done();
}

void DonorMigrationGuard::done() {
    if (!_startedHere)
        return;
    // Cleared before the call, so that the destructor after an explicit done does nothing; a
    // second done could end a migration someone else has started since.
    _startedHere = false;
    migrateFromStatus().done();
}

void logOpForSharding(const char* opstr,
                      const char* ns,
                      const BSONObj& obj,
                      const BSONObj* patt,
                      const BSONObj* fullObj,
                      bool notInActiveChunk) {
    (void)fullObj;
    migrateFromStatus().captureWrite(opstr, ns, obj, patt, notInActiveChunk);
}

bool inCriticalMigrateSection() {
    return migrateFromStatus().getInCriticalSection();
}

bool waitTillNotInCriticalSection(int maxSecondsToWait) {
    return migrateFromStatus().waitTillNotInCriticalSection(maxSecondsToWait);
}

}  // namespace telvo
