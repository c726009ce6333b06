/*
 * Applies a replica set member's oplog entries in batches, both on a running secondary and during
 * initial sync. Entries are pulled from the network queue until something closes the batch,
 * prefetched, dealt to writer threads by namespace so that one collection's entries keep their
 * order, and written to the local oplog once applied. The writers read an oplog version that the
 * pulling thread has to store before it schedules them. During initial sync, an update whose
 * document is absent fetches it from the sync source and is applied again. The last part decides
 * when the member may ask to become SECONDARY.
 */
#include "telvo/db/repl/oplog/rs_sync.h"

#include <murmurhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/fsync.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/stats/timer_stats.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/recent_names.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/counter.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

// While on, a filled batch is held before anything of it is applied.
TELVO_FAIL_POINT_DEFINE(rsSyncApplyStop);

namespace {

constexpr int kMissingDocAttempts = 3;

// The namespaces whose writer a batch's partition remembers.
constexpr unsigned kRecentNamespaces = 8;

TimerStats applyBatchStats;
ServerStatusMetricField<TimerStats> displayApplyBatchStats("repl.apply.batches", &applyBatchStats);
Counter64 opsAppliedStats;
ServerStatusMetricField<Counter64> displayOpsApplied("repl.apply.ops", &opsAppliedStats);

void sleepSeconds(int seconds) {
    sleepsecs(seconds);
}

// constinit rules out dynamic initialisation, so a replacement registered from another translation
// unit during start-up is not overwritten later by this default.
constinit RegisteredHook<MissingDocRetrySleep> retrySleep{&sleepSeconds};

// The string value of a field; empty when it is missing or not a string.
std::string stringOf(const BSONObj& doc, const char* name) {
    const BSONElement e = doc.getField(name);
    return e.type() == String ? e.str() : std::string();
}

// Whether the text after ns's first '.' is "system.indexes"; message
// assertion 16886 when there is no '.'. Every entry pulled asks.
bool namesIndexesCollection(StringData ns) {
    const char* const dot = static_cast<const char*>(std::memchr(ns.rawData(), '.', ns.size()));
    massert(16886, "nsToCollectionSubstring: no .", dot != nullptr);
    static constexpr char kIndexes[] = "system.indexes";
    // Counted from the first '.', so "test.system.indexes" gives 19 - 5 = 14, the length of the
    // constant, while "a.b.system.indexes" leaves 16 bytes and does not match.
    const std::size_t collectionBytes = ns.size() - static_cast<std::size_t>(dot + 1 - ns.rawData());
    return collectionBytes == sizeof(kIndexes) - 1 && std::memcmp(dot + 1, kIndexes, collectionBytes) == 0;
}

// The first byte of a string field; 0 when it is missing, not a string or
// empty. Every entry asks for its "op" this way, without a copy of it.
char firstCharOf(const BSONElement& e) {
    return e.type() == String ? e.valuestr()[0] : 0;
}

SyncThreadRequests& syncRequests() {
    return existingReplSetPart(replSetSyncRequests());
}

ApplierResources& applierResources() {
    return existingReplSetPart(replSetApplierResources());
}

// The view last published; the applier's questions of the member's state
// and its own entry are answered from one such value each.
std::shared_ptr<const ReplSetSnapshot> publishedView() {
    return existingReplSetSnapshot();
}

}  // namespace

RegisteredHook<MissingDocRetrySleep>& missingDocRetrySleep() {
    return retrySleep;
}

// ---- Missing documents.

BSONObj Sync::getMissingDoc(const BSONObj& o) {
    const std::string ns = stringOf(o, "ns");
    Client* const client = currentClient();
    // shouldRetry opens a context on the namespace before it calls this, which is how the database
    // is found here. With no client or no context the capped check is skipped and the source is
    // asked directly.
    Client::Context* const context = client ? client->getContext() : nullptr;
    if (Database* const db = context ? context->db() : nullptr) {
        Collection* const collection = db->getCollection(ns);
        // A capped collection may have dropped the document to make room for newer ones, so its
        // absence is no error. The empty result makes shouldRetry give the entry up.
        if (collection && collection->isCapped()) {
            log() << "replication missing doc, but this is okay for a capped collection (" << ns << ")";
            return BSONObj();
        }
    }

    OplogReader missingObjReader;
    for (int attempt = 1; attempt <= kMissingDocAttempts; ++attempt) {
        // The pause grows with the square of the attempt: none before the first, 4 before the
        // second, 9 before the third. With the default hook an unreachable source therefore costs
        // 13 seconds of sleep before assertion 15916.
        if (attempt > 1)
            missingDocRetrySleep().get()(attempt * attempt);

        bool connected = false;
        try {
            connected = missingObjReader.connect(_hostname);
        } catch (const SocketException&) {
        }
        if (!connected) {
            warning() << "network problem detected while connecting to the sync source, attempt " << attempt
                      << " of " << kMissingDocAttempts;
            continue;
        }

        // The target is looked up by the _id in "o2", since the "o" of an update may hold
        // modifiers and no _id. An entry without it stops at the verify.
        const BSONElement e = o.getObjectField("o2").getField("_id");
        verify(!e.eoo());
        BSONObjBuilder query;
        query.append(e);
        // Only a socket failure leads to another attempt; other database exceptions are logged and
        // passed on at once.
        try {
            return missingObjReader.findOne(ns, query.obj());
        } catch (const SocketException&) {
            warning() << "network problem detected while fetching a missing document from the sync source, attempt "
                      << attempt << " of " << kMissingDocAttempts;
        } catch (const DBException& ex) {
            log() << "replication assertion fetching missing object: " << ex.what();
            throw;
        }
    }
    massertFailed(15916, "Can no longer connect to initial sync source: " + _hostname);
}

// True means the missing document has been copied here from the sync source and the caller should
// apply the entry again; false means none was obtained and the entry can be dropped. A failed
// fetch or insert leaves as an exception instead. The caller must hold a write lock that covers
// the namespace, because this opens a context and inserts; applyOpsOnWriterInitial holds the
// global one.
bool Sync::shouldRetry(const BSONObj& o) {
    const std::string ns = stringOf(o, "ns");
    Client::Context ctx(ns);

    log() << "replication info adding missing object";
    const BSONObj missingObj = getMissingDoc(o);
    if (missingObj.isEmpty()) {
        log() << "replication missing object not found on source. presumably deleted later in oplog";
        log() << "replication o2: " << o.getObjectField("o2").toString();
        const BSONObj updateObj = o.getObjectField("o");
        log() << "replication o firstfield: "
              << (updateObj.isEmpty() ? std::string() : std::string(updateObj.firstElement().fieldName()));
        return false;
    }

    Collection* const collection = ctx.db()->getOrCreateCollection(ns);
    verify(collection);
    const StatusWith<DiskLoc> inserted = collection->insertDocument(missingObj, true);
    if (!inserted.isOK())
        uassertFailed(15917, "failed to insert missing doc: " + inserted.getStatus().toString());
    LOG(1) << "replication inserted missing doc: " << missingObj.toString();
    return true;
}

namespace replset {

RegisteredHook<BackgroundSyncNotifier>& backgroundSyncNotifier() {
    static constinit RegisteredHook<BackgroundSyncNotifier> notifier;
    return notifier;
}

// ---- The secondary's applier.

SyncTail::SyncTail(BackgroundSyncInterface* q) : Sync(std::string()), _networkQueue(q) {}

SyncTail::~SyncTail() = default;

// Shows the head of the queue without taking it off. The entry stays until consume(), which lets
// pullNextOp leave one behind for the next batch.
bool SyncTail::peekBuffer(BSONObj* op) {
    return _networkQueue->peek(op);
}

// Takes at most one entry off the queue and returns true when the batch must be applied as it
// stands. True comes only with a non-empty batch, so callers may use its front and back without a
// check. An entry that does not fit stays queued: with two inserts pulled and a command at the
// head, the call returns true, and the next batch holds the command alone.
bool SyncTail::pullNextOp(OpBatch& batch) {
    BSONObj op;
    if (!peekBuffer(&op)) {
        if (!batch.empty())
            return true;
        _networkQueue->waitForMore();
        return false;
    }

    // "ns", "op" and "v" in one walk, each the field getField would give.
    const PrefetchEntryFields fields(op);
    const StringData ns = stringDataOf(fields.ns);
    // Commands and index entries get a batch of their own because the writers run side by side. An
    // insert into "test.system.indexes" may hash to a different writer than the collection it
    // concerns, and nothing would then keep the two in oplog order.
    if (firstCharOf(fields.op) == 'c' || (!ns.empty() && namesIndexesCollection(ns))) {
        if (batch.empty()) {
            batch.push(op, fields);
            _networkQueue->consume();
        }
        return true;
    }

    const BSONElement& v = fields.v;
    const int version = v.eoo() ? 1 : v.checkType(NumberInt).numberInt();
    // A batch of ordinary entries holds one version, since noteOplogVersion stores a single value
    // for all its writers. _lastVersion moves on only while the batch is empty, so the entry that
    // closed one batch opens the next.
    if (version != _lastVersion) {
        if (!batch.empty())
            return true;
        _lastVersion = version;
    }

    batch.push(op, fields);
    _networkQueue->consume();
    return false;
}

// Returns when the member is primary with nothing pulled, when an initial sync is requested, or
// when a sole electable member has asked the state manager for a check. Without a state manager it
// also returns once a batch is done and the queue is empty, instead of waiting for more.
void SyncTail::tailOplog() {
    SyncThreadRequests& rs = syncRequests();
    OpBatch batch;
    while (true) {
        batch.clear();
        // The loop below sleeps and waits for the network queue, and tryGoLiveAsSecondary takes
        // the global lock, so nothing may be held on entry.
        verify(!Lock::isLocked());
        // The time spent waiting for a first entry counts too. After an idle stretch longer than
        // kMaxBatchAgeSeconds, the first entry to arrive is applied as a batch of one.
        const Timer batchTimer;
        unsigned lastTimeChecked = 0;

        do {
            // With an empty batch nothing is lost by leaving. Pulled entries are already off the
            // queue, so with some in hand this asserts instead of dropping them silently.
            if (publishedView()->state == MemberState::kPrimary) {
                if (batch.empty())
                    return;
                massertFailed(16620, "there are ops to sync, but I'm primary");
            }

            const unsigned now = static_cast<unsigned>(batchTimer.micros() / 1000000);
            if (!batch.empty() && (now > kMaxBatchAgeSeconds || batch.count() > kMaxBatchEntries))
                break;

            // These checks run on every pass while the batch is empty, but at most once per whole
            // second when it holds entries, so they do not slow the filling of a batch.
            if (batch.empty() || now > lastTimeChecked) {
                if (applierResources().initialSyncRequested())
                    return;
                lastTimeChecked = now;
                if (publishedView()->state != MemberState::kSecondary) {
                    OpTime minvalid;
                    rs.tryGoLiveAsSecondary(minvalid);
                }
                // Read again after tryGoLiveAsSecondary. The shared pointer keeps this view alive
                // while self refers into it, even if a newer one is published meanwhile.
                const std::shared_ptr<const ReplSetSnapshot> snapshot = publishedView();
                const MemberCfg& self = snapshot->selfConfig;
                if (snapshot->configMemberCount == 1 && !self.arbiterOnly && self.priority > 0.0 &&
                    rs.hasStateManager()) {
                    rs.requestStateCheck();
                    sleepsecs(1);
                    return;
                }
            }

            const int slaveDelay = publishedView()->selfConfig.slaveDelay;
            if (!batch.empty() && slaveDelay > 0) {
                // Closes the batch once its last entry is too young to apply. With a delay of 3600
                // and a clock at 10000, an entry stamped 6500 is past the limit of 6400 and ends
                // the batch. Pulling on would only lengthen the wait for the older entries,
                // because waitForSlaveDelay goes by the last one.
                const std::uint32_t lastSeconds = opTimeOf(batch.back().getField("ts")).getSecs();
                if (lastSeconds > static_cast<std::uint32_t>(static_cast<long long>(curTimeSeconds()) - slaveDelay))
                    break;
            }

            if (pullNextOp(batch))
                break;
        } while (batch.bytes() < kMaxBatchBytes);

        while (rsSyncApplyStop.shouldFail())
            sleepmillis(0);

        const BSONObj last = batch.back();
        noteOplogVersion(last);
        waitForSlaveDelay(last);
        // Recorded before any entry is applied. If the process stops midway through the batch,
        // minvalid is ahead of the last optime written, and tryGoLiveAsSecondary keeps the member
        // out of SECONDARY until the oplog has caught up.
        setMinValid(last);
        applyBatch(batch, applyOpsOnWriter);
        writeBatchToOplog(batch);

        if (!rs.hasStateManager()) {
            BSONObj next;
            if (!peekBuffer(&next))
                return;
        }
    }
}

// Has to run before the batch's writers are scheduled, as applyOpsOnWriter reads the stored value
// to decide whether updates become upserts. A missing "v" counts as 1, as it does in pullNextOp.
void SyncTail::noteOplogVersion(const BSONObj& op) {
    std::atomic<int>& oplogVersion = applierResources().appliedOplogVersion();
    const BSONElement v = op.getField("v");
    if (v.eoo()) {
        oplogVersion.store(1);
        static std::atomic<unsigned> olderVersionWarnings{0};
        if (++olderVersionWarnings % 128 == 0) {
            log() << "warning replset primary is an older version than we are; upgrade recommended";
            ++olderVersionWarnings;
        }
        return;
    }
    oplogVersion.store(v.checkType(NumberInt).numberInt());
}

// Holds the batch until its last entry is slaveDelay seconds old, and only while SECONDARY. With a
// delay of 3600, a clock at 10000 and an entry stamped 6500, the wait is 3600 - 3500 = 100
// seconds. An entry stamped 6400 or earlier gives zero or less and goes straight on.
void SyncTail::waitForSlaveDelay(const BSONObj& lastOp) {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = publishedView();
    const int slaveDelay = snapshot->selfConfig.slaveDelay;
    if (slaveDelay <= 0 || snapshot->state != MemberState::kSecondary)
        return;

    const long long lastSeconds = opTimeOf(lastOp.getField("ts")).getSecs();
    const long long now = static_cast<long long>(curTimeSeconds());
    const long long sleepTime = slaveDelay - (now - lastSeconds);
    if (sleepTime <= 0)
        return;
    if (sleepTime >= (1LL << 30))
        uassertFailed(12000, "rs slaveDelay differential too big check clocks and systems");
    if (sleepTime < 60) {
        sleepsecs(static_cast<int>(sleepTime));
        return;
    }

    log() << RamLog::get("rs") << "replSet slavedelay sleep long time: " << sleepTime;
    const long long waitUntil = now + sleepTime;
    // Sleeps in short steps so that a changed slaveDelay is noticed; any change ends the wait and
    // lets the batch be applied. A wait of 100 seconds takes about 17 steps.
    while (true) {
        sleepsecs(6);
        if (static_cast<long long>(curTimeSeconds()) >= waitUntil)
            break;
        if (publishedView()->selfConfig.slaveDelay != slaveDelay)
            break;
    }
}

void SyncTail::applyBatch(OpBatch& batch, WriterApplyFunction f) {
    const OpQueue& ops = batch.ops();
    // Prefetching comes before the locks below. Its threads take read contexts without being
    // marked as batch participants, so under the batch-writer lock they would wait for this thread
    // while it waits for them in join().
    prefetchBatch(batch.fields());

    std::vector<std::vector<WriterEntry>> writerVectors(kWriterThreads);
    partitionBatch(ops, batch.fields(), writerVectors);
    LOG(2) << "replication batch size is " << ops.size();

    // No batch is applied while the data files are fsync-locked, and no
    // reader sees a batch half applied.
    const mutex::Guard fsyncLock(fsyncFilesMutex());
    const Lock::ParallelBatchWriterMode batchWriterMode;
    runWriters(writerVectors, f);
}

void SyncTail::prefetchBatch(const std::vector<PrefetchEntryFields>& fields) {
    // One task per worker, each taking the next entry of the batch from a
    // shared cursor: the entries start in batch order on the pool's
    // workers, as one task per entry would start them from the pool's
    // queue, without a hand-over through the pool and a wake-up for each.
    threadpool::ThreadPool& pool = applierResources().prefetcherPool();
    std::atomic<std::size_t> next{0};
    const std::size_t tasks = std::min<std::size_t>(fields.size(), ReplSetImpl::kPoolThreads);
    for (std::size_t task = 0; task < tasks; ++task) {
        // Both captures refer to data that must outlive the tasks, so the join() below has to come
        // before the return. fetch_add hands each index to one task; a task ends when it draws an
        // index past the last entry.
        pool.schedule([&fields, &next] {
            for (std::size_t at = next.fetch_add(1); at < fields.size(); at = next.fetch_add(1))
                prefetchOp(fields[at]);
        });
    }
    pool.join();
}

namespace {

// The writer vector of the entry whose first "ns" is e.
std::size_t writerOf(const BSONElement& e, std::size_t writers) {
    verify(e.type() == String);
    // Equal namespaces hash alike and so land in the same vector, which keeps the entries of one
    // collection in oplog order. With 16 vectors, a hash of 35 picks vector 3.
    std::uint32_t hash = 0;
    lmmh_x86_32(e.valuestr(), static_cast<unsigned>(e.valuestrsize()), 0, &hash);
    return hash % writers;
}

}  // namespace

// Deals entries out without fields read beforehand. It picks by the same writerOf as the overload
// below, so both must give an entry the same writer.
void SyncTail::partitionBatch(const OpQueue& ops, std::vector<std::vector<BSONObj>>& writerVectors) {
    verify(!writerVectors.empty());
    for (const BSONObj& op : ops)
        writerVectors[writerOf(op.getField("ns"), writerVectors.size())].push_back(op);
}

void SyncTail::partitionBatch(const OpQueue& ops, const std::vector<PrefetchEntryFields>& fields,
                              std::vector<std::vector<WriterEntry>>& writerVectors) {
    verify(!writerVectors.empty());
    // The two run in parallel: fields[at] describes ops[at]. The writers receive pointers into
    // fields, so that vector must not grow or be cleared until they have finished.
    verify(fields.size() == ops.size());
    // A batch names a handful of namespaces, in runs or by turns: the writer
    // of each is hashed once, and found again by the bytes hashed. The
    // writer vectors stay in place while the batch is dealt out.
    RecentNames<std::vector<WriterEntry>, kRecentNamespaces> writerOfNamespace;
    for (std::size_t at = 0; at < ops.size(); ++at) {
        const BSONElement& e = fields[at].ns;
        verify(e.type() == String);
        const int hashedBytes = e.valuestrsize();
        // An entry without a positive length bypasses the cache, whose keys need one, and is
        // hashed directly.
        if (hashedBytes <= 0) {
            writerVectors[writerOf(e, writerVectors.size())].push_back({ops[at], &fields[at]});
            continue;
        }
        const StringData hashed(e.valuestr(), static_cast<std::size_t>(hashedBytes));
        // A miss costs no more than another hash: writerOf gives the same vector again, so a
        // namespace no longer remembered still goes to its earlier writer.
        std::vector<WriterEntry>* writer = writerOfNamespace.find(hashed);
        if (!writer) {
            writer = &writerVectors[writerOf(e, writerVectors.size())];
            writerOfNamespace.remember(hashed, writer);
        }
        writer->push_back({ops[at], &fields[at]});
    }
}

void SyncTail::runWriters(std::vector<std::vector<WriterEntry>>& writerVectors, WriterApplyFunction f) {
    threadpool::ThreadPool& pool = applierResources().writerPool();
    TimerStatsScope timer(&applyBatchStats);
    // One task per vector, so entries sharing a vector are applied one after another while
    // different vectors run side by side. The tasks hold references to the vectors, which the
    // caller keeps until join() returns; the timer covers the whole span.
    for (const std::vector<WriterEntry>& ops : writerVectors) {
        if (!ops.empty())
            pool.schedule([&ops, f, this] { f(ops, this); });
    }
    pool.join();
}

void SyncTail::writeBatchToOplog(OpBatch& batch) {
    OpQueue& ops = batch.ops();
    const std::vector<PrefetchEntryFields>& fields = batch.fields();
    {
        Lock::DBWrite lk("local");
        // Each entry's fields are read before the entry leaves the batch.
        for (std::size_t at = 0; !ops.empty(); ++at) {
            // at advances as the queue shrinks from the front, so fields[at] stays matched with
            // ops.front(). The fields refer to the entry's own bytes, which pop_front may release.
            logOpObjRS(ops.front(), OplogPositionFields(fields[at].ts, fields[at].h));
            ops.pop_front();
        }
    }
    // Called after the scope above has released the "local" lock, so whoever is notified does not
    // run under it.
    notifyBackgroundSync();
}

// Returns false only when an update failed to apply; the writer functions decide whether that is
// fatal or a reason to fetch the document. Entries with an empty namespace or one starting with
// '.' count as done, and are logged unless they are no-ops. A null read means that no fields were
// prepared for the entry.
bool SyncTail::applyEntry(const BSONObj& op, const PrefetchEntryFields* read, bool convertUpdateToUpsert) {
    // One reading of the entry serves the lock and context here, which
    // follow its first "ns" and "op", and the application, which reads the
    // last of each: the batch's, else a walk of its own.
    const OplogEntryFields fields = read ? OplogEntryFields(op, *read) : OplogEntryFields(op);
    const StringData ns = fields.firstNs;
    const char opType = fields.firstOpType;
    if (ns.empty() || ns[0] == '.') {
        if (opType != 'n')
            error() << RamLog::get("rs") << "replSet skipping bad op in oplog: " << op.toString();
        return true;
    }

    // Which lock is needed is known only at run time, yet it must last to the end of the function.
    // Declared before the context, the locks are released after it is destroyed.
    std::optional<Lock::GlobalWrite> globalLock;
    std::optional<Lock::DBWrite> dbLock;
    if (opType == 'c')
        globalLock.emplace();
    else
        dbLock.emplace(ns);

    // The walk's own copy of the namespace when the first "ns" is the last,
    // without a temporary one.
    std::string firstNsText;
    const std::string& contextNs = fields.firstNsIsLast ? fields.ns : (firstNsText = ns.toString());
    Client::Context ctx(contextNs, Client::Context::NewOperation{});
    const bool failedUpdate = applyOperation(op, fields, true, convertUpdateToUpsert);
    // Counts applications, not distinct entries: a failed update is included, and so is the second
    // try in applyOpsOnWriterInitial.
    opsAppliedStats.increment();
    getDur().commitIfNeeded();
    return !failedUpdate;
}

// ---- Replaying a range of the oplog.

BSONObj SyncTail::applyFromTo(const BSONObj& start, const BSONObj& minValid) {
    return applyRange(start, minValid, applyOpsOnWriter);
}

// Applies entries after start until the last one applied reaches minValid, and returns that entry,
// or start itself if it is already there. Batches are not cut at minValid, so the result may lie
// beyond it. With an empty queue it keeps waiting in pullNextOp. Unlike tailOplog, it neither
// waits for the slave delay nor records minvalid.
BSONObj SyncTail::applyRange(const BSONObj& start, const BSONObj& minValid, WriterApplyFunction f) {
    OpTime ts = opTimeOf(start.getField("ts"));
    const OpTime mv = opTimeOf(minValid.getField("ts"));
    BSONObj result = start;
    long long t0 = static_cast<long long>(curTimeSeconds());
    std::size_t n = 0;
    std::size_t lastN = 0;

    OpBatch batch;
    while (ts < mv) {
        batch.clear();
        const long long batchStart = static_cast<long long>(curTimeSeconds());
        long long now = batchStart;
        while (true) {
            const bool close = pullNextOp(batch);
            now = static_cast<long long>(curTimeSeconds());
            if (close)
                break;
            if (!batch.empty() && (now - batchStart > 1 || batch.count() > kMaxBatchEntries))
                break;
            if (batch.bytes() >= kMaxBatchBytes)
                break;
        }

        // The first entry serves as well as the last, since pullNextOp never mixes versions in a
        // batch.
        noteOplogVersion(batch.ops().front());
        applyBatch(batch, f);
        n += batch.count();
        if (n > lastN + 1000 && now - t0 > 10) {
            log() << RamLog::get("rs") << "replSet initialSyncOplogApplication applied " << n
                  << " operations, synced to " << ts.toStringPretty();
            t0 = now;
            lastN = n;
        }
        // Taken before writeBatchToOplog, which empties the queue the entry is read from.
        result = batch.back();
        ts = opTimeOf(result.getField("ts"));
        writeBatchToOplog(batch);
    }
    return result;
}

InitialSync::InitialSync(BackgroundSyncInterface* q) : SyncTail(q) {}

InitialSync::~InitialSync() = default;

// applyRange treats start as already applied, so that entry is applied and logged here first, and
// an update in it that finds no document is passed over. Each forced failure uses up one count: a
// value of 2 makes two calls throw before anything is applied.
BSONObj InitialSync::applyFromTo(const BSONObj& start, const BSONObj& minValid) {
    const std::uint32_t failures = forcedInitialSyncFailures.load();
    if (failures > 0) {
        log() << RamLog::get("rs") << "replSet test code invoked, forced InitialSync failure: " << failures;
        forcedInitialSyncFailures.store(failures - 1);
        const DBException forced("forced error", 0);
        DBException::traceIfNeeded(forced);
        throw forced;
    }

    (void)applyEntry(start, false);
    logOpObjRS(start);
    return applyRange(start, minValid, applyOpsOnWriterInitial);
}

// ---- The pool threads.

void initWriterThread() {
    // Each writer task calls this, but only the first on a given thread gets past here. Pool
    // threads are reused, and the number in the name grows only with new threads.
    if (currentClient())
        return;
    static std::atomic<unsigned> writerNumber{0};
    const std::string name = "repl writer worker " + std::to_string(++writerNumber);
    Client::initThread(name.c_str());
    // Its locks pass the batch-apply lock the applier holds.
    Lock::markBatchParticipant();
    grantInternalAuthorizationToCurrentClient();
}

void initPrefetchThread() {
    if (currentClient())
        return;
    Client::initThread("repl prefetch worker");
    grantInternalAuthorizationToCurrentClient();
}

void prefetchOp(const BSONObj& op) {
    // One walk over the entry serves the context and the prefetch.
    prefetchOp(PrefetchEntryFields(op));
}

// Prefetching only warms up data for the writers, so a database exception is logged and ignored:
// the entry is still applied later. Other standard exceptions are not expected here and end in
// fassert 16397.
void prefetchOp(const PrefetchEntryFields& fields) {
    initPrefetchThread();
    const std::string ns = stringDataOf(fields.ns).toString();
    if (ns.empty())
        return;
    try {
        Client::ReadContext ctx(ns);
        prefetchForOplogEntry(fields);
    } catch (const DBException& e) {
        LOG(2) << "ignoring exception in prefetchOp(): " << e.what();
    } catch (const std::exception& e) {
        log() << "Unhandled std::exception in prefetchOp(): " << e.what();
        fassertFailed(16397);
    }
}

// The writer function of a running secondary. An update that fails, or a database exception, ends
// in a fassert, because going on without the entry would leave this member's data different from
// the primary's. The version is read once per task; it was stored before the writers were
// scheduled.
void applyOpsOnWriter(const std::vector<WriterEntry>& ops, SyncTail* applier) {
    initWriterThread();
    const bool convertUpdatesToUpserts = applierResources().appliedOplogVersion().load() > 1;
    for (const auto& [op, read] : ops) {
        try {
            if (!applier->applyEntry(op, read, convertUpdatesToUpserts))
                fassertFailedNoTrace(16359);
        } catch (const DBException& e) {
            error() << "writer worker caught exception: " << causedBy(e.toString()) << " on: " << op.toString();
            fassertFailedNoTrace(16360);
        }
    }
}

// The writer function of initial sync. Updates are not turned into upserts, so one whose document
// is absent reports failure. That is expected here: the document may have been deleted on the
// source before it could be copied. A second failure, after the document was fetched and inserted,
// is fatal.
void applyOpsOnWriterInitial(const std::vector<WriterEntry>& ops, SyncTail* applier) {
    initWriterThread();
    for (const auto& [op, read] : ops) {
        try {
            if (applier->applyEntry(op, read, false))
                continue;
            bool retry = false;
            {
                // shouldRetry opens a context and inserts, so it needs a write lock. The scope
                // ends before applyEntry runs again, which takes a lock of its own.
                Lock::GlobalWrite lk;
                retry = applier->shouldRetry(op);
            }
            // Without a retry the source no longer has the document: the
            // entry is skipped.
            if (retry && !applier->applyEntry(op, read, false))
                fassertFailedNoTrace(15915);
        } catch (const DBException& e) {
            error() << "exception: " << causedBy(e.toString()) << " on: " << op.toString();
            fassertFailedNoTrace(16361);
        }
    }
}

}  // namespace replset

// ---- Becoming SECONDARY.

bool ReplSetImpl::tryGoLiveAsSecondary(OpTime& minvalid) {
    // In maintenance mode the answer is true although nothing is requested, and minvalid is left
    // unset. A true result therefore does not mean that the member is, or will become, SECONDARY.
    if (_maintenanceMode.load() > 0)
        return true;
    if (_blockSync.load() || rollbackIncomplete())
        return false;

    // Under the global lock no writer can move the data or the oplog between the state check and
    // the comparison with minvalid.
    Lock::GlobalWrite writeLock;
    const MemberState state = currentState();
    if (state == MemberState::kPrimary || state == MemberState::kSecondary || state == MemberState::kFatal)
        return false;

    minvalid = getMinValid();
    // Equality is enough: minvalid is the optime of the last entry of a batch, so once that entry
    // is in the oplog the batch is complete.
    if (minvalid <= lastOpTimeWrittenValue()) {
        sethbmsg("");
        // The state manager checks maintenance mode, the block and the state
        // again when it takes the request; the applier goes on meanwhile and
        // finds the state on its next pass.
        driver().post([](ReplCoordinator& c) { return c.goLiveAsSecondary(); });
        return true;
    }
    sethbmsg("still syncing, not yet to minValid optime " + minvalid.toString());
    return false;
}

}  // namespace telvo
