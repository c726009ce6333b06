// The oplog appliers of a replica-set member.
//
// Sync is the base of every applier that replays updates: it knows the sync
// source's host and, when an update's document is missing here, fetches the
// document from the source and inserts it so that the update can be applied
// again.
//
// replset::SyncTail is the secondary's applier. It takes entries from the
// background fetcher's buffer (BackgroundSyncInterface), groups them into
// batches (at most 5001 entries, about 100 MB, two whole seconds of filling;
// a command or an index build alone), warms the pages the batch will touch on
// the replica set's 16 prefetch workers, applies it on its 16 writers (the
// entries of one namespace on one writer, in oplog order), and then appends
// it entry by entry to the local oplog. minValid is written before each
// batch, so a member that stops part way stays out of SECONDARY until it has
// applied the batch again. Its loop, tailOplog, also moves the member from
// RECOVERING to SECONDARY and holds batches back for the configured
// slaveDelay.
//
// replset::InitialSync replays the source's oplog over the copy an initial
// sync made: it applies the start entry itself, and where an update finds no
// document it fetches the document and applies the update again.
//
// An applier belongs to the thread that runs it (the sync thread); its
// writer functions run on the writer pool of the process's replica-set
// object, which must exist while a batch is applied. Entries come from a peer: a bad one is
// refused with the codes below, and one that cannot be applied ends the
// process (fatal assertions 16359, 16360, 15915, 16361), since applying
// past it would leave this member silently different from its source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/repl/oplog/bgsync_interface.h"
#include "telvo/foundation/registered_hook.h"

namespace telvo {

class Sync {
public:
    explicit Sync(const std::string& hostname) : _hostname(hostname) {}
    virtual ~Sync() = default;
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    // The source's current version of the document the update entry o
    // targets (the "_id" of its "o2"); empty when the collection here is
    // capped or the source has no such document. Up to 3 attempts over a
    // fresh connection, after sleeps of 0, 4 and 9 seconds; network failure
    // on all three is assertion 15916, another error of the query is
    // rethrown, an "o2" without "_id" fails the check "!e.eoo()". The thread
    // is in a context of the entry's namespace.
    virtual BSONObj getMissingDoc(const BSONObj& o);
    // Fetches the missing document of o and inserts it here: true when the
    // caller should apply o again, false when the source lacks it too. The
    // caller holds the global write lock. A failed insert is user assertion
    // 15917.
    virtual bool shouldRetry(const BSONObj& o);

    void setHostname(const std::string& hostname) {
        _hostname = hostname;
    }

private:
    std::string _hostname;
};

// How getMissingDoc sleeps before a later attempt (seconds); sleepsecs
// unless another is installed.
using MissingDocRetrySleep = void (*)(int seconds);
RegisteredHook<MissingDocRetrySleep>& missingDocRetrySleep();

namespace replset {

class SyncTail;

// An entry dealt to a writer, and the fields the batch read it with, or
// none: read, when given, is op's and lives as long as the batch.
struct WriterEntry {
    BSONObj op;
    const PrefetchEntryFields* read = nullptr;
};

// Applies one writer's share of a batch, in order, on a writer thread.
using WriterApplyFunction = void (*)(const std::vector<WriterEntry>& ops, SyncTail* applier);

class SyncTail : public Sync {
public:
    static constexpr int kWriterThreads = 16;
    // A batch closes when it holds more than this many entries,
    static constexpr std::size_t kMaxBatchEntries = 5000;
    // keeps filling while its byte total is below this,
    static constexpr std::size_t kMaxBatchBytes = 100 * 1024 * 1024;
    // and closes when its age in whole seconds is more than this.
    static constexpr unsigned kMaxBatchAgeSeconds = 1;

    using OpQueue = std::deque<BSONObj>;

    // The batch being filled: the entries, sharing the buffer's bytes, the
    // fields of each read when it was taken (fields()[i] are those of the
    // i-th entry pushed, ops()[i] until the write to the oplog takes the
    // entries out), and the sum of the sizes of every entry pushed.
    class OpBatch {
    public:
        // Room for the fields of the most entries a batch holds, so that
        // filling one moves none of them; the pages are touched only as
        // entries arrive.
        OpBatch() {
            _fields.reserve(kMaxBatchEntries + 1);
        }

        bool empty() const {
            return _ops.empty();
        }
        std::size_t count() const {
            return _ops.size();
        }
        std::size_t bytes() const {
            return _bytes;
        }
        // fields are op's.
        void push(const BSONObj& op, const PrefetchEntryFields& fields) {
            _ops.push_back(op);
            _fields.push_back(fields);
            _bytes += static_cast<std::size_t>(op.objsize());
        }
        const BSONObj& back() const {
            return _ops.back();
        }
        OpQueue& ops() {
            return _ops;
        }
        const std::vector<PrefetchEntryFields>& fields() const {
            return _fields;
        }
        // Empties the batch for the next one of a loop, keeping the room its
        // fields took: the next batch of thousands of entries fills memory
        // already in place instead of growing into pages touched afresh.
        void clear() {
            _ops.clear();
            _fields.clear();
            _bytes = 0;
        }

    private:
        OpQueue _ops;
        std::vector<PrefetchEntryFields> _fields;
        std::size_t _bytes = 0;
    };

    // q is not owned and outlives the applier.
    explicit SyncTail(BackgroundSyncInterface* q);
    ~SyncTail() override;

    // The secondary's loop. Returns when the member is (or becomes)
    // primary, when a resync was requested, in a one-member set after
    // posting a state check, or, in a set without a state manager, when the
    // buffer is empty after a batch. Entries taken into a batch that is not
    // applied are dropped. Message assertion 16620 when the member became
    // primary with entries in its batch; the thread must hold no lock.
    void tailOplog();

    // Applies one entry under its database's write lock (the global one for
    // a command); false when it is an update that found no document. An
    // entry without a namespace is skipped ("replSet skipping bad op in
    // oplog: ", unless it is a no-op note) and counts as applied. read, when
    // given, are op's fields read already, which spare a walk over op.
    virtual bool applyEntry(const BSONObj& op, const PrefetchEntryFields* read, bool convertUpdateToUpsert);
    bool applyEntry(const BSONObj& op, bool convertUpdateToUpsert) {
        return applyEntry(op, nullptr, convertUpdateToUpsert);
    }

    // Replays the buffer from start until at least minValid ("ts" of each)
    // and returns the last entry applied; start when it is not older than
    // minValid.
    virtual BSONObj applyFromTo(const BSONObj& start, const BSONObj& minValid);

    bool peekBuffer(BSONObj* op);
    // Moves at most one entry from the buffer into the batch; true when the
    // batch must close now. Commands and index builds go into a batch of
    // their own, and an entry of another oplog version ("v", 1 when absent,
    // else a NumberInt: error 13111) than the batch's opens the next batch.
    // A namespace without '.' is message assertion 16886.
    bool pullNextOp(OpBatch& batch);
    // The oplog version of the entries being applied, from op's "v".
    void noteOplogVersion(const BSONObj& op);
    // Sleeps until lastOp is slaveDelay old, on a SECONDARY with a delay;
    // user assertion 12000 when that is 2^30 seconds or more away.
    void waitForSlaveDelay(const BSONObj& lastOp);
    // Prefetches, partitions and applies the batch's entries through f on
    // the writers, under the fsync files mutex and the batch-apply lock; the
    // entries stay in the batch.
    void applyBatch(OpBatch& batch, WriterApplyFunction f);
    // Appends every entry, in order, to the local oplog, each with the "ts"
    // and "h" it was read with, emptying the batch's entries, and notifies
    // the background sync.
    void writeBatchToOplog(OpBatch& batch);
    // The batch loop of applyFromTo, applying through f.
    BSONObj applyRange(const BSONObj& start, const BSONObj& minValid, WriterApplyFunction f);

    // The writer vector of each entry: the same for one namespace (its
    // bytes with the terminating zero, MurmurHash3 x86 32-bit, seed 0,
    // modulo 16); "ns" must be a string (verify).
    static void partitionBatch(const OpQueue& ops, std::vector<std::vector<BSONObj>>& writerVectors);
    // The same, each entry's "ns" taken from its fields read already, which
    // go with it to its writer: fields[i] are ops[i]'s.
    static void partitionBatch(const OpQueue& ops, const std::vector<PrefetchEntryFields>& fields,
                               std::vector<std::vector<WriterEntry>>& writerVectors);

private:
    void prefetchBatch(const std::vector<PrefetchEntryFields>& fields);
    void runWriters(std::vector<std::vector<WriterEntry>>& writerVectors, WriterApplyFunction f);

    // "v" of the last entry taken into a batch; 0 at construction.
    int _lastVersion = 0;
    BackgroundSyncInterface* const _networkQueue;
};

class InitialSync : public SyncTail {
public:
    explicit InitialSync(BackgroundSyncInterface* q);
    ~InitialSync() override;

    // Consumes a forced failure when one is set ("forced error", code 0);
    // else applies start, writes it to the local oplog and runs the batch
    // loop with applyOpsOnWriterInitial.
    BSONObj applyFromTo(const BSONObj& start, const BSONObj& minValid) override;
};

// Prefetches the pages op will touch, on a prefetch worker.
void prefetchOp(const BSONObj& op);
// The same over the fields of an entry read already.
void prefetchOp(const PrefetchEntryFields& fields);
// The secondary's writer function: fatal 16359 when an update finds no
// document, 16360 on a database exception.
void applyOpsOnWriter(const std::vector<WriterEntry>& ops, SyncTail* applier);
// The initial sync's: a missing document is fetched and the update applied
// again (fatal 15915 when it still fails); fatal 16361 on a database
// exception.
void applyOpsOnWriterInitial(const std::vector<WriterEntry>& ops, SyncTail* applier);
// Give a pool thread its client on its first task: "repl writer worker <n>"
// (n from 1, a batch participant) or "repl prefetch worker".
void initWriterThread();
void initPrefetchThread();

}  // namespace replset

}  // namespace telvo
