// The donor's side of a chunk migration: MigrateFromStatus, the one
// process-wide record of the chunk this shard is giving away. It holds what
// moves (namespace, bounds, shard key pattern), the locations of the chunk's
// documents the recipient has still to copy, the ids of documents written
// inside the chunk or deleted in the collection since the migration began
// (the recipient re-reads or deletes them), the bytes those ids take, and
// whether the donor is in its critical section.
//
// Parties: moveChunk starts and ends the migration (through
// DonorMigrationGuard), fills the clone set and switches the critical
// section; every write of the server reaches captureWrite through the write
// listeners (rank kMigrationCapture); _migrateClone and _transferMods drain
// it for the recipient; the sharding state asks whether the critical
// section is on and waits for it to end.
//
// Locking: `_mutex` ("MigrateFromStatus") guards the two flags (the active
// one is also read alone, see `_active`) and what moves, and is never held
// during database work. `_cloneLocsLock` guards the clone set and is taken
// inside a database read context. The id lists take
// no lock of their own: writers append under the collection's database write
// lock, nextModsBatch drains them under its database read lock (one batch at
// a time, under `_modsBatchMutex`), and done empties them under the global
// write lock. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

class Collection;

class MigrateFromStatus {
public:
    MigrateFromStatus() = default;
    MigrateFromStatus(const MigrateFromStatus&) = delete;
    MigrateFromStatus& operator=(const MigrateFromStatus&) = delete;

    // False, changing nothing, when a migration is already active. Empty
    // bounds or namespace, or leftovers of an earlier migration, fail an
    // assertion with _active left false.
    bool start(const std::string& ns, const BSONObj& min, const BSONObj& max, const BSONObj& shardKeyPattern);

    // Ends the migration: drops the clone runner, then under the global
    // write lock empties every container, clears both flags and wakes the
    // critical-section waiters. The caller holds no database lock.
    void done();

    bool isMigrationActive();
    bool getInCriticalSection();
    void setCriticalSection(bool inCritical);
    // True when the critical section is off or ends within the time; false
    // on time-out. Assertion "!Lock::isLocked()" when the caller holds a
    // database or the global lock.
    bool waitTillNotInCriticalSection(int maxSecondsToWait);

    // One write the server made, as logOpForSharding reports it: records the
    // ids the recipient must re-read (inserts and updates inside the chunk)
    // or delete (deletes anywhere in the collection, unless notInActiveChunk).
    // Runs on the writer's thread under its database write lock; never
    // throws for a write it cannot use.
    void captureWrite(const char* opstr, const char* ns, const BSONObj& obj, const BSONObj* patt,
                      bool notInActiveChunk);
    // False when captureWrite would note nothing of any write: no migration
    // is active. Reads the active flag alone.
    bool capturesWrites() const {
        return _active.load();
    }

    // Collects the locations of the chunk's documents through the shard-key
    // index and from then on follows their deletions. False with errmsg (and
    // "chunkTooBig"/"estimatedChunkSize" in result) when the collection or
    // the index is missing or the chunk holds more than about 1.3 times
    // maxChunkSize bytes.
    bool storeCurrentLocs(long long maxChunkSize, std::string& errmsg, BSONObjBuilder& result);

    // The next documents to clone, as "objects", at most about 16MB;
    // an empty array once the clone set is empty. False ("not active")
    // without a migration.
    bool nextCloneBatch(std::string& errmsg, BSONObjBuilder& result);

    // The next captured changes, about 1MB: "deleted" ids, "reload" current
    // documents, "size" the bytes counted. False ("no active migration!")
    // without a migration. Two calls at once take their batches one after
    // the other.
    bool nextModsBatch(std::string& errmsg, BSONObjBuilder& result);

    long long pendingCloneCount();
    long long memoryUsedMB() const {
        return _memoryUsed.load() / (1024 * 1024);
    }
    long long memoryUsedBytes() const {
        return _memoryUsed.load();
    }

    // Forgets loc (a record about to be deleted) from the clone set.
    void forgetLocation(const DiskLoc& loc);

    class DummyRunner;

private:
    // Appends up to about 1MB of list's entries as the array name (absent
    // when the list is empty or size is already past the budget), each the
    // id itself or, with lookUp, the current document of that id (nothing
    // when it is gone); removes what it takes and adds to size.
    void appendIdBatch(std::list<BSONObj>& list, const char* name, long long& size, bool lookUp,
                       BSONObjBuilder& result);

    std::mutex _mutex;
    std::condition_variable _criticalSectionChanged;
    bool _inCriticalSection = false;
    // Set and cleared under `_mutex`; captureWrite reads it first without
    // the mutex, so that a write with no migration under way takes no lock.
    // A write ordered after start (as every write under a database lock
    // taken after start returns is) reads true.
    std::atomic<bool> _active{false};

    std::string _ns;
    BSONObj _min;
    BSONObj _max;
    BSONObj _shardKeyPattern;

    SpinLock _cloneLocsLock;
    std::set<DiskLoc> _cloneLocs;

    std::list<BSONObj> _reload;
    std::list<BSONObj> _deleted;
    std::atomic<long long> _memoryUsed{0};

    // Taken for a whole nextModsBatch, so that two _transferMods at once
    // never drain the lists together under their shared database lock.
    std::mutex _modsBatchMutex;

    std::unique_ptr<DummyRunner> _dummyRunner;
};

// A runner that runs nothing: registered in the migrating collection's
// cursor cache while the clone set is in use, it hears of every record
// deletion and forgets that location in the donor state, and of the
// collection's end (kill). Deregisters itself, under a database read lock,
// when destroyed. Its query operations are never called.
class MigrateFromStatus::DummyRunner final : public Runner {
public:
    // Registers in collection's cursor cache; the caller holds a lock on ns.
    DummyRunner(MigrateFromStatus& donor, const std::string& ns, Collection* collection);
    ~DummyRunner() override;

    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    const std::string& ns() override;
    Collection* collection() override;
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    MigrateFromStatus& _donor;
    const std::string _ns;
    Collection* _collection;
};

// The process's donor state.
MigrateFromStatus& migrateFromStatus();

// Owns a migration for a scope: start at construction, done at the end
// unless another migration was already active (then startedHere is false).
class DonorMigrationGuard {
public:
    DonorMigrationGuard(const std::string& ns, const BSONObj& min, const BSONObj& max, const BSONObj& shardKeyPattern);
    ~DonorMigrationGuard();
    DonorMigrationGuard(const DonorMigrationGuard&) = delete;
    DonorMigrationGuard& operator=(const DonorMigrationGuard&) = delete;

    bool startedHere() const {
        return _startedHere;
    }
    // Ends the migration now instead of at the end of the scope.
    void done();

private:
    bool _startedHere;
};

// What the oplog writer reports of every write, after it is applied:
// forwards all but fullObj to the donor state's captureWrite.
void logOpForSharding(const char* opstr, const char* ns, const BSONObj& obj, const BSONObj* patt,
                      const BSONObj* fullObj, bool notInActiveChunk);

// The sharding state's questions of the donor: whether a migration out of
// this shard is in its critical section, and the wait for it to end (see
// MigrateFromStatus::waitTillNotInCriticalSection).
bool inCriticalMigrateSection();
bool waitTillNotInCriticalSection(int maxSecondsToWait);

}  // namespace telvo
