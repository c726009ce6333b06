/*
 * Tracks how far each downstream member has replicated and answers whether an operation has
 * reached enough of them. Positions arrive from oplog getmores or position updates and are merged
 * under one mutex; an accepted advance bumps a progress count and wakes the waiters. On a
 * replica-set member that is not primary they are also passed upstream. The first accepted advance
 * starts a background thread, if this tracker writes positions, which copies changed positions to
 * local.slaves. The free functions at the end delegate to one process-wide tracker.
 */
#include "telvo/db/repl/write_concern.h"

#include <chrono>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/repl_intervals.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"

namespace telvo {

// Allocated and never deleted, so the background writer and late callers can still use it while
// static objects are being destroyed at exit.
SlaveTracking& globalSlaveTracking = *new SlaveTracking();

namespace {

constexpr std::chrono::milliseconds kSlaveTrackingWritePause{1000};
constexpr StringData kTrackedOplogPrefix = "local.oplog.";

// Which report of a fsync-locked server the writer logs: every 128th, one
// count for the process.
std::atomic<unsigned> lockedForWritingPasses{0};

bool trackingReplSetIsPrimary() {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    return snapshot && snapshot->state == MemberState::kPrimary;
}

// The replica set's services when it exists and is not primary: the one
// whose downstream positions go upstream.
ReplSetServices* trackingReplSetForwarding() {
    // The state and the services come from two separate reads. That works because the replica-set
    // pointer never changes once set, so a non-null snapshot means the services exist too.
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    return snapshot && snapshot->state != MemberState::kPrimary ? replSetServices() : nullptr;
}

// The element gives its time in milliseconds while OpTime counts seconds: 5000 ms with increment 2
// becomes second 5, increment 2.
OpTime trackedPositionOfElement(const BSONElement& e) {
    return OpTime(static_cast<std::uint32_t>(e.timestampMillis() / 1000), e.timestampIncrement());
}

}  // namespace

// The order of the checks decides. With replica sets enabled, only a primary accepts writes, so a
// server whose replica-set object does not exist yet refuses them. Otherwise a server that is not
// a slave accepts at once; the replAllDead, master and isGod checks matter only for a slave.
bool acceptsWrites() {
    if (replSetEnabled.load())
        return trackingReplSetIsPrimary();
    if (replSettings.slave == ReplSettings::NotSlave)
        return true;
    if (replAllDead())
        return false;
    if (replSettings.master.load())
        return true;
    Client* const client = currentClient();
    return client && client->isGod();
}

SlaveTracking::MemberKey::MemberKey(const BSONObj& identity, const BSONObj& config, const std::string& ns) {
    BSONObjBuilder b;
    b.appendElements(identity);
    b.append("config", config);
    b.append("ns", ns);
    _document = b.obj();
    // Checked here, not first by a comparison in the map: the first key of
    // an empty map is compared with nothing, and a key without an ObjectId
    // there would fail every later comparison.
    (void)rid();
}

OID SlaveTracking::MemberKey::rid() const {
    return _document.getField("_id").checkType(ObjectId).oid();
}

BSONObj SlaveTracking::MemberKey::config() const {
    return _document.getField("config").Obj();
}

// Only the ObjectId takes part in the order, so two keys with the same _id but different config or
// ns are one entry. The map keeps the key it stored first, and a later report changes the position
// but not the recorded config until the positions are forgotten.
bool SlaveTracking::MemberKey::operator<(const MemberKey& other) const {
    return rid() < other.rid();
}

SlaveTracking::SlaveTracking(bool writesPositions) : BackgroundJob(false), _writesPositions(writesPositions) {}

SlaveTracking::~SlaveTracking() = default;

// The caller holds _mutex. This server counts as one of the w, so w - 1 others must have reached
// op. With w = 3, n starts at 2: the first member at or past op lowers it to 1 and the second
// returns true. With w = 1, n starts at 0 and the answer is true even with no members.
bool SlaveTracking::enoughReachedLocked(OpTime op, int w) const {
    int n = w - 1;
    for (const auto& [key, position] : _positions) {
        if (position < op)
            continue;
        if (n == 1)
            return true;
        --n;
    }
    return n < 1;
}

bool SlaveTracking::recordPosition(const BSONObj& identity, const BSONObj& config, const std::string& ns,
                                   OpTime last) {
    MemberKey key(identity, config, ns);
    std::unique_lock<std::mutex> lk(_mutex);
    // Creates the entry with a default OpTime for a member not seen before. A report that is not
    // later than the stored position then returns true without marking anything dirty or waking a
    // waiter, so positions never move backwards.
    OpTime& stored = _positions[key];
    if (!(last > stored))
        return true;
    stored = last;
    _dirty = true;
    if (trackingReplSetIsPrimary()) {
        // Runs with _mutex held, so the implementation must not call back into a method of this
        // tracker that locks it: std::mutex is not recursive.
        if (!replSetServices()->ghostRecordSlavePosition(key.rid(), last))
            return false;
    }
    if (!_started && _writesPositions) {
        _started = true;
        go();
    }
    ++_progress;
    _positionAdvanced.notify_all();
    return true;
}

bool SlaveTracking::replicatedToNum(OpTime op, int w) {
    // Checked before the shortcut for w <= 1, so even a request that needs no other member throws
    // when this server does not accept writes.
    massert(10107, "replicatedToNum called but not master anymore", acceptsWrites());
    if (w <= 1)
        return true;
    std::lock_guard<std::mutex> lk(_mutex);
    return enoughReachedLocked(op, w);
}

bool SlaveTracking::opReplicatedEnough(OpTime op, const std::string& mode) {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    // Without a replica-set object no member can be primary.
    massert(10107, "replicatedToNum called but not master anymore", snapshot);
    // The word "majority" is resolved to a member count before the configured modes are consulted;
    // other names must be a mode of the configuration, or the user error follows.
    if (mode == "majority")
        return replicatedToNum(op, snapshot->majority);
    const std::optional<OpTime> last = replSetServices()->modeRuleLast(mode);
    uassert(79, "unrecognized getLastError mode: " + mode, last.has_value());
    return op <= *last;
}

bool SlaveTracking::opReplicatedEnough(OpTime op, const BSONElement& w) {
    switch (w.type()) {
        case NumberDouble:
            return replicatedToNum(op, truncateDoubleToInt(w.numberDouble()));
        case NumberInt:
        case NumberLong:
            // Keeps the low 32 bits: 3 stays 3, -1 stays -1, and 4294967298 (2^32 + 2) becomes 2.
            return replicatedToNum(op, static_cast<int>(static_cast<unsigned int>(w.numberLong())));
        case String:
            // Without a replica-set object a string w is simply not satisfied yet; returning here
            // keeps the call from reaching the massert in the string overload.
            if (!replSetServices())
                return false;
            return opReplicatedEnough(op, w.str());
        default:
            uassertFailed(16250, "w has to be a string or a number");
    }
}

void SlaveTracking::beginAwaitingWriter() {
    // Counted before announced, so that a reader that saw no writer before
    // the announcement is woken by it.
    _awaitingWriters.fetch_add(1);
    _writerArrivals.notifyChange();
}

void SlaveTracking::endAwaitingWriter() {
    _awaitingWriters.fetch_sub(1);
}

bool SlaveTracking::waitForReplication(OpTime op, int w, int maxSeconds) {
    static constexpr const char* kNotMaster = "waitForReplication called but not master anymore";
    massert(10107, kNotMaster, acceptsWrites());
    if (w <= 1)
        return true;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(maxSeconds);
    std::unique_lock<std::mutex> lk(_mutex);
    // The positions are tested before the first wait, so maxSeconds = 0 still returns true for an
    // operation that has already reached enough members.
    while (!enoughReachedLocked(op, w)) {
        const bool timedOut = _positionAdvanced.wait_until(lk, deadline) == std::cv_status::timeout;
        // Tested after every wake and before the timeout, so a server that has stopped accepting
        // writes throws here instead of reporting an ordinary timeout.
        massert(10107, kNotMaster, acceptsWrites());
        if (timedOut)
            return false;
    }
    return true;
}

std::uint64_t SlaveTracking::progress() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _progress;
}

// Pass a count read with progress() before testing the awaited condition. If progress() gave 7 and
// a report made it 8 in between, the predicate holds at once and the wake-up is not lost. False
// means the time ran out with the count unchanged.
bool SlaveTracking::waitForProgress(std::uint64_t seen, std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> lk(_mutex);
    return _positionAdvanced.wait_for(lk, longest, [&] { return _progress != seen; });
}

// Inserts matter to this wait only while some writer awaits replication; until then it sleeps on
// writer arrivals. The end time is fixed once, so both sleeps share it: with longest = 1 s and a
// writer arriving after 300 ms, about 700 ms remain for the wait on inserts.
void SlaveTracking::awaitOplogData(ChangeNotifier& inserts,
                                   ChangeNotifier::Version seen,
                                   std::chrono::nanoseconds longest) {
    const auto end = std::chrono::steady_clock::now() + longest;
    for (;;) {
        // Read before the count: a writer counted after this read announces
        // itself after it too, and so ends the sleep below.
        const ChangeNotifier::Version arrivalsSeen = _writerArrivals.version();
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return;
        if (_awaitingWriters.load() > 0) {
            inserts.waitForChange(seen, left);
            return;
        }
        if (!_writerArrivals.waitForChange(arrivalsSeen, left))
            return;
    }
}

std::vector<BSONObj> SlaveTracking::membersWrittenTo(OpTime op) {
    std::vector<BSONObj> members;
    if (ReplSetServices* const services = replSetServices())
        members.push_back(services->myConfig());
    std::lock_guard<std::mutex> lk(_mutex);
    for (const auto& [key, position] : _positions) {
        // The config is a view into the key's document, so an owned copy is taken; the result
        // outlives the lock, and the entry may be cleared afterwards.
        if (!(position < op))
            members.push_back(key.config().getOwned());
    }
    return members;
}

// Does nothing while writePositions runs its updates, since those writes lead back here. After
// clearing, a member counts again once it reports, and repeating its old position is an advance
// because it is compared with a default OpTime.
void SlaveTracking::forgetSlavePositions() {
    if (_writingPositions.load())
        return;
    std::lock_guard<std::mutex> lk(_mutex);
    _positions.clear();
}

unsigned SlaveTracking::trackedSlaveCount() {
    std::lock_guard<std::mutex> lk(_mutex);
    return static_cast<unsigned>(_positions.size());
}

void SlaveTracking::updateSlaveLocation(CurOp& curop, const char* ns, OpTime lastOp) {
    if (lastOp.getSecs() == 0)
        return;
    verify(StringData(ns).startsWith(kTrackedOplogPrefix));
    Client* const client = curop.getClient();
    verify(client);
    const BSONObj identity = client->getRemoteID();
    // A client without a remote identity cannot be keyed, so its getmore leaves the tracker
    // untouched.
    if (identity.isEmpty())
        return;
    const BSONObj handshake = client->getHandshake();
    const BSONElement config = handshake.getField("config");
    if (config.isABSONObj()) {
        recordPosition(identity, config.Obj(), ns, lastOp);
    } else {
        BSONObjBuilder unconfigured;
        unconfigured.append("host", curop.getRemote().toString(true));
        unconfigured.append("upgradeNeeded", true);
        recordPosition(identity, unconfigured.obj(), ns, lastOp);
    }
    if (ReplSetServices* const replSet = trackingReplSetForwarding()) {
        LOG(2) << "getmore percolating " << lastOp.toString() << " from " << identity.toString();
        replSet->forwardPosition(identity.getField("_id").checkType(ObjectId).oid(), lastOp);
    }
}

// Entries are applied in order, and a refusal by the ghost tracker stops the loop: if the second
// of three is refused, the first stays recorded and the third is not looked at. An optime that is
// neither a Date nor a Timestamp is taken as a default OpTime.
bool SlaveTracking::recordUpdatePositions(const BSONObj& optimes) {
    for (BSONObjIterator it(optimes); it.hasMore();) {
        const BSONObj entry = it.next().Obj();
        const OID rid = entry.getField("_id").checkType(ObjectId).oid();
        BSONObjBuilder identityBuilder;
        identityBuilder.append("_id", rid);
        const BSONObj identity = identityBuilder.obj();
        const BSONElement optime = entry.getField("optime");
        const OpTime position =
            optime.type() == Date || optime.type() == Timestamp ? trackedPositionOfElement(optime) : OpTime();
        const BSONObj config = entry.getField("config").Obj();
        if (!recordPosition(identity, config, "local.oplog.rs", position))
            return false;
        if (ReplSetServices* const replSet = trackingReplSetForwarding()) {
            LOG(2) << "percolating " << position.toString() << " from " << entry.toString();
            replSet->forwardPosition(rid, position);
        }
    }
    return true;
}

bool SlaveTracking::positionsChanged() {
    std::lock_guard<std::mutex> lk(_mutex);
    return _dirty;
}

// Copies the positions under the mutex and writes them without it, so members can go on reporting
// during the database calls. Each update is an upsert that uses the whole key document as its
// query.
void SlaveTracking::writePositions(DBClientBase& client) {
    std::vector<std::pair<BSONObj, BSONObj>> updates;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        if (!_dirty)
            return;
        for (const auto& [key, position] : _positions) {
            BSONObjBuilder update;
            BSONObjBuilder set(update.subobjStart("$set"));
            set.appendOpTime("syncedTo", position);
            set.done();
            updates.emplace_back(key.document().getOwned(), update.obj());
        }
        // Cleared before the writes, not after: a position recorded while they run sets it again
        // and is picked up by the next pass.
        _dirty = false;
    }
    // The writes reach the oplog writer like any other write to
    // "local.slaves", which would forget the positions being written.
    _writingPositions = true;
    bool written = true;
    try {
        for (const auto& [query, update] : updates) {
            client.update(kSlavesNamespace, Query(query), update, true);
            const std::string error = client.getLastError("local");
            if (!error.empty()) {
                log() << "repl: could not write a position to local.slaves: " << error;
                written = false;
                break;
            }
        }
    } catch (const DBException& e) {
        log() << "repl: could not write a position to local.slaves: " << e.toString();
        written = false;
    }
    _writingPositions = false;
    {
        std::lock_guard<std::mutex> lk(_mutex);
        // Every position is written again on the next pass.
        if (!written)
            _dirty = true;
        // Counted and announced even when a write failed, so waiters test their conditions again
        // after each pass that had something to write.
        ++_progress;
    }
    _positionAdvanced.notify_all();
}

// The thread's client must exist before cc() can grant it internal authorization, and both come
// before the first write. Each pass sleeps first, so reports arriving during the pause are written
// together.
void SlaveTracking::run() {
    Client::initThread("slaveTracking");
    cc().getAuthorizationSession()->grantInternalAuthorization();
    lastError.initThread();
    DBDirectClient client(DirectPrivilege::kInternal);
    while (!inShutdown()) {
        sleepmillis(replInterval(kSlaveTrackingWritePause).count());
        if (!positionsChanged())
            continue;
        if (inShutdown())
            return;
        if (fsyncLockObserver().lockedForWriting()) {
            if (++lockedForWritingPasses % 128 == 0)
                log() << "can't update local.slaves because locked for writing";
            // The dirty mark is still set here, so the positions are tried again after the next
            // pause.
            continue;
        }
        writePositions(client);
    }
}

bool replicatedToNum(OpTime op, int w) {
    return globalSlaveTracking.replicatedToNum(op, w);
}

bool opReplicatedEnough(OpTime op, const std::string& mode) {
    return globalSlaveTracking.opReplicatedEnough(op, mode);
}

bool opReplicatedEnough(OpTime op, const BSONElement& w) {
    return globalSlaveTracking.opReplicatedEnough(op, w);
}

bool waitForReplication(OpTime op, int w, int maxSeconds) {
    return globalSlaveTracking.waitForReplication(op, w, maxSeconds);
}

std::uint64_t replicationProgress() {
    return globalSlaveTracking.progress();
}

bool waitForReplicationProgress(std::uint64_t seen, std::chrono::milliseconds longest) {
    return globalSlaveTracking.waitForProgress(seen, longest);
}

std::vector<BSONObj> membersWrittenTo(OpTime op) {
    return globalSlaveTracking.membersWrittenTo(op);
}

void forgetSlavePositions() {
    globalSlaveTracking.forgetSlavePositions();
}

unsigned trackedSlaveCount() {
    return globalSlaveTracking.trackedSlaveCount();
}

void updateSlaveLocation(CurOp& curop, const char* ns, OpTime lastOp) {
    globalSlaveTracking.updateSlaveLocation(curop, ns, lastOp);
}

}  // namespace telvo
