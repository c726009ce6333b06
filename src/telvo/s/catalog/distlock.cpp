// The lock object, its acquisition, release and status, the config
// servers' clock and the scoped lock (see distlock.h). The pinger and the
// ping cache are in distlock_pinger.cpp.
#include "telvo/s/catalog/distlock.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/syncclusterconnection.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/distlock_identity.h"
#include "telvo/s/catalog/types/type_lockpings.h"
#include "telvo/s/catalog/types/type_locks.h"
#include "telvo/s/routing/distributed_lock_face.h"

namespace telvo {

// Base level for this file's messages. Outcomes such as a forced or acquired lock are logged at
// this level minus 1, and clock skew details at this level plus 1.
const LabeledLevel DistributedLock::lockLogLevel("", 1);

// A failed write has two shapes: the server reported an error, or the update ran cleanly and
// matched nothing because another process got there first. The first is a warning. The second is
// normal contention, so it goes to the ordinary log with the caller's explanation in alternative.
void logLockFailure(StringData prefix, StringData lockName, StringData errorText, StringData alternative) {
    if (!errorText.empty()) {
        warning() << prefix << " '" << lockName << "' " << causedBy(errorText.toString());
    } else {
        LOG(DistributedLock::lockLogLevel - 1) << prefix << " '" << lockName << "' " << alternative;
    }
}

namespace distlock_detail {

Date_t serverTimeFromStatus(const BSONObj& statusReply, long long delayMillis) {
    const Date_t localTime = statusReply.getField("localTime").checkType(Date).date();
    // Shifts the reported time back by half the measured round trip, in whole milliseconds: a
    // localTime of 10,000 with a delay of 41 gives 9,980.
    return Date_t(localTime.millis - static_cast<unsigned long long>(delayMillis / 2));
}

// Insists on an ObjectId, so a lock document without a proper ts is an error here. Use lockIdText
// where the value is only wanted for a log line.
OID lockIdOf(const BSONObj& lockDoc) {
    return lockDoc.getField(LocksType::lockID.name()).checkType(ObjectId).oid();
}

// Runs the checks from cheapest to most specific, and the first one that fails writes *reason and
// returns false. On true, *reason is left untouched, so callers should read it only after a false
// result.
bool lockDocumentHeldBy(const BSONObj& lockDoc, const std::string& name, const std::string& process,
                        const std::function<bool(const OID&)>& scheduled, std::string* reason) {
    if (lockDoc.isEmpty()) {
        *reason = "no lock for " + name + " exists in the locks collection";
        return false;
    }
    const int state = lockDoc.getField(LocksType::state.name()).numberInt();
    // State 0 is free and state 1 is an acquisition still in progress. Only from 2 upwards does
    // the lock count as held, so a process that has written state 1 is not yet reported as the
    // holder.
    if (state < 2) {
        *reason = "lock " + name + " current state is not held (" + std::to_string(state) + ")";
        return false;
    }
    const std::string holder = lockDoc.getField(LocksType::process.name()).String();
    if (holder != process) {
        *reason = "lock " + name + " is currently being held by another process (" + holder + ")";
        return false;
    }
    const OID lockId = lockIdOf(lockDoc);
    // An id queued for lazy unlock has been given up by this side even though the stored document
    // still shows state 2 with our process. Without this check the status would claim a lock that
    // the pinger is about to free.
    if (scheduled(lockId)) {
        *reason = "lock " + name + " is not held and is currently being scheduled for lazy unlock by " +
            lockId.toString();
        return false;
    }
    return true;
}

// Copies the fields out of the document, so the result does not depend on the lifetime of lockDoc.
// The ts goes through lockIdOf and must therefore be an ObjectId.
HeldLock heldLockOf(const BSONObj& lockDoc) {
    HeldLock held;
    held.process = lockDoc.getField(LocksType::process.name()).String();
    held.name = lockDoc.getField(LocksType::name.name()).String();
    held.state = lockDoc.getField(LocksType::state.name()).numberInt();
    held.ts = lockIdOf(lockDoc);
    return held;
}

HolderPing holderPingOf(const BSONObj& pingDoc) {
    HolderPing ping;
    ping.process = pingDoc.getField(LockpingsType::process.name()).String();
    ping.ping = pingDoc.getField(LockpingsType::ping.name()).checkedDate();
    return ping;
}

// Accepts any element type, because it serves the log message after an acquisition, where an odd
// ts should be printed and not raise an error.
std::string lockIdText(const BSONObj& lockDoc) {
    const BSONElement ts = lockDoc.getField(LocksType::lockID.name());
    return ts.type() == ObjectId ? ts.oid().toString() : ts.toString(false);
}

long long skewOf(Date_t remote, Date_t local) {
    // The millisecond counts are unsigned, so a remote clock that is behind wraps around in the
    // subtraction, and the cast turns it back into a negative number: remote 1,000 and local 1,250
    // give -250.
    return static_cast<long long>(remote.millis - local.millis);
}

// Averages each server's readings and returns the distance between the highest and lowest average.
// Readings of {10, 20, 30} and {-40, -50, -60} average 20 and -50, a spread of 70. With no
// servers, or just one, the result is 0. A server with no readings counts as an average of 0.
long long averageSkewSpread(const std::vector<std::vector<long long>>& skews) {
    // A config server may answer any time at all: the sums and the spread
    // are taken in 128 bits, and the spread saturates, so that an absurd
    // time only widens it.
    long long largest = 0;
    long long smallest = 0;
    for (std::size_t s = 0; s < skews.size(); ++s) {
        __int128 sum = 0;
        for (long long skew : skews[s])
            sum += skew;
        const long long average =
            skews[s].empty() ? 0 : static_cast<long long>(sum / static_cast<__int128>(skews[s].size()));
        // The first server seeds both bounds. If they kept their initial 0, averages that all lie
        // on one side of zero would look too far apart: -20 and -50 would give 50 where the real
        // spread is 30.
        if (s == 0 || average > largest)
            largest = average;
        if (s == 0 || average < smallest)
            smallest = average;
    }
    const __int128 spread = static_cast<__int128>(largest) - smallest;
    return spread > std::numeric_limits<long long>::max() ? std::numeric_limits<long long>::max()
                                                          : static_cast<long long>(spread);
}

}  // namespace distlock_detail

namespace {

using distlock_detail::lockIdOf;

const std::string& locksNs() {
    return LocksType::ConfigNS;
}

BSONObj byName(const std::string& name) {
    return BSONObjBuilder().append(LocksType::name.name(), name).obj();
}

// A write counts as done when it reported no error and matched at least one
// document.
bool writeDone(const BSONObj& lastError, const std::string& errorText) {
    // The count n has to be present as well. A reply with no error but n of 0 means that the
    // conditions in the query no longer matched, which is how the callers notice that they lost a
    // race.
    const BSONElement n = lastError.getField("n");
    return errorText.empty() && !n.eoo() && n.numberInt() >= 1;
}

// The last-error reply of the connection's previous write and its text.
struct WriteOutcome {
    BSONObj reply;
    std::string text;
};

// Call this directly after the write and on the same connection, since the reply describes that
// connection's latest write. The acquisition fetches it before reading the lock document again for
// the same reason.
WriteOutcome lastErrorOf(DBClientBase& conn) {
    WriteOutcome result;
    result.reply = conn.getLastErrorDetailed().getOwned();
    result.text = DBClientWithCommands::getLastErrorString(result.reply);
    return result;
}

ConnectionString firstServerOf(const ConnectionString& cluster) {
    const std::vector<HostAndPort> servers = cluster.getServers();
    // Taking front() of an empty vector is undefined behaviour, so an empty cluster is turned into
    // an exception first.
    uassert(13649, "no servers in cluster " + cluster.toString(), !servers.empty());
    return ConnectionString(servers.front());
}

// The lock document with "state" replaced by state, every other element in
// its place.
BSONObj withState(const BSONObj& doc, int state) {
    // Only replaces an existing state element. A document without one comes back unchanged, with
    // no state added.
    BSONObjBuilder b;
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        if (LocksType::state.name() == e.fieldName())
            b.append(LocksType::state.name(), state);
        else
            b.append(e);
    }
    return b.obj();
}

BSONObj setOf(const BSONObj& fields) {
    return BSONObjBuilder().append("$set", fields).obj();
}

// Element order: canonical type, then value; a missing element first.
bool ordersBefore(const BSONElement& a, const BSONElement& b) {
    // The false leaves field names out of the comparison, so only type and value decide the order.
    return a.woCompare(b, false) < 0;
}

}  // namespace

// A timeout of 0 selects the default. The two clock tolerances and the ping interval are each one
// thirtieth of the effective timeout: 900,000 ms gives 30,000 ms for each. They read
// _lockTimeoutMillis while the members are being initialized, so that member has to stay declared
// ahead of them in the class.
DistributedLock::DistributedLock(const ConnectionString& conn, const std::string& name,
                                 unsigned long long lockTimeoutMillis, bool perThread)
    : _configConnection(conn),
      _name(name),
      _process(perThread ? getThreadLockIdentity() : getProcessIdentity()),
      _lockTimeoutMillis(lockTimeoutMillis == 0 ? kDefaultLockTimeoutMillis : lockTimeoutMillis),
      _maxClockSkewMillis(_lockTimeoutMillis / 30),
      _maxNetworkDelayMillis(_lockTimeoutMillis / 30),
      _pingIntervalMillis(_lockTimeoutMillis / 30) {
    LOG(lockLogLevel) << "created new distributed lock for " << name << " on " << conn.toString()
                      << " ( lock timeout : " << _lockTimeoutMillis << ", ping interval : " << _pingIntervalMillis
                      << ", process : " << (perThread ? 1 : 0) << " )";
}

// Ping observations are cached per config connection and lock name. The process is not part of the
// key, so lock objects with the same connection and name share one entry.
DistributedLock::LastPingEntry DistributedLock::cachedLastPing() {
    return pingCache.get(_configConnection, _name);
}

void DistributedLock::cacheLastPing(const LastPingEntry& entry) {
    pingCache.set(_configConnection, _name, entry);
}

// Forgetting an observation means overwriting it with a default-built entry, not removing the key.
// The waiting period measured by elapsedSinceUnchanged is thereby lost and has to begin again.
void DistributedLock::clearLastPing() {
    pingCache.set(_configConnection, _name, LastPingEntry());
}

bool DistributedLock::isClusterClockSkewed() {
    // Three rounds are averaged so that a single slow reply weighs less. If a server can't be
    // read, the exception passes through to the caller, so there is no answer in that case,
    // neither skewed nor in bounds.
    return !checkClockSkew(_configConnection, 3, _maxClockSkewMillis, _maxNetworkDelayMillis);
}

Date_t DistributedLock::clusterTime() {
    return readServerTime(_configConnection, _maxNetworkDelayMillis);
}

// Returns false when this lock object has not started pinging yet. The mutex covers only the look
// at _pingerId and is released before the pinger is called. The kill is requested by config
// connection and process, not by lock name.
bool DistributedLock::killPinger(DistributedLock& lock) {
    {
        mutex::Guard lk(lock._pingerIdMutex);
        if (lock._pingerId.empty())
            return false;
    }
    lockPinger.requestKill(lock._configConnection, lock._process);
    return true;
}

// Asks only the first server of the cluster for its time. It either returns a time obtained within
// the permitted delay or throws TimeNotFoundException: code 13647 when no status came back, 13648
// when the answer was too slow to be useful.
Date_t DistributedLock::readServerTime(const ConnectionString& cluster, unsigned long long maxNetworkDelayMillis) {
    const ConnectionString server = firstServerOf(cluster);
    std::string errorText;
    bool success = false;
    long long delay = 0;
    BSONObj reply;
    // Declared outside the try block so that the handler can still reach the connection and decide
    // what becomes of it.
    std::unique_ptr<ScopedDbConnection> conn;
    try {
        conn = std::make_unique<ScopedDbConnection>(server.toString());
        // The timer starts after the connection has been obtained, so the time spent connecting
        // does not count towards the network delay.
        const Date_t then = jsTime();
        success = conn->get()->runCommand("admin", BSONObjBuilder().append("serverStatus", 1).obj(), reply);
        delay = static_cast<long long>(jsTime().millis - then.millis);
        reply = reply.getOwned();
        if (!success)
            errorText = reply.toString();
        // The connection is handed back even when the command reported failure, since the exchange
        // itself completed. The failure is raised further down.
        conn->done();
    } catch (const DBException& e) {
        // A failed connection goes back to the pool, which drops it; a
        // healthy one that saw an error is dropped by its scoped owner.
        if (conn && conn->ok() && conn->get()->isFailed())
            conn->done();
        errorText = e.toString();
        success = false;
    }
    if (!success) {
        throw TimeNotFoundException("could not get status from server " + server.toString() + " in cluster " +
                                        cluster.toString() + " to check time" + causedBy(errorText),
                                    13647);
    }
    // The limit is given for one direction while delay covers the round trip, hence the doubling:
    // with a limit of 30,000 ms, a reply after 60,000 ms is accepted and one after 60,001 ms is
    // refused.
    if (delay > static_cast<long long>(maxNetworkDelayMillis * 2)) {
        throw TimeNotFoundException("server " + server.toString() + " in cluster " + cluster.toString() +
                                        " did not respond within max network delay of " +
                                        std::to_string(maxNetworkDelayMillis) + "ms",
                                    13648);
    }
    return distlock_detail::serverTimeFromStatus(reply, delay);
}

// Returns true when the clocks agree within maxClockSkewMillis. The servers are compared with each
// other, using the local clock only as a common yardstick: if it runs 5,000 ms behind, skews of
// 5,020 and 4,950 still give a spread of 70. An unreachable or slow server makes readServerTime
// throw out of here.
bool DistributedLock::checkClockSkew(const ConnectionString& cluster, unsigned repetitions,
                                     unsigned long long maxClockSkewMillis,
                                     unsigned long long maxNetworkDelayMillis) {
    const std::vector<HostAndPort> servers = cluster.getServers();
    if (servers.empty())
        return true;
    std::vector<std::vector<long long>> skews(servers.size());
    for (unsigned round = 0; round < repetitions; ++round) {
        // Every round visits all servers before any is read again, so the readings of each server
        // are spread over the whole measurement.
        for (std::size_t s = 0; s < servers.size(); ++s) {
            const Date_t remote = readServerTime(ConnectionString(servers[s]), maxNetworkDelayMillis);
            const long long skew = distlock_detail::skewOf(remote, jsTime());
            skews[s].push_back(skew);
            LOG(lockLogLevel + 1) << "skew from remote server " << servers[s].toString() << " found: " << skew;
        }
    }
    const long long spread = distlock_detail::averageSkewSpread(skews);
    // A spread exactly equal to the limit is still within bounds.
    if (spread > static_cast<long long>(maxClockSkewMillis)) {
        LOG(lockLogLevel + 1) << "total clock skew of " << spread << "ms for servers " << cluster.toString()
                              << " is out of " << maxClockSkewMillis << "ms bounds.";
        return false;
    }
    LOG(lockLogLevel + 1) << "total clock skew of " << spread << "ms for servers " << cluster.toString()
                          << " is in " << maxClockSkewMillis << "ms bounds.";
    return true;
}

// Starts pinging at most once per lock object; a non-empty _pingerId marks it as done. The mutex
// keeps two threads that share the object from both starting it.
void DistributedLock::ensurePinger() {
    mutex::Guard lk(_pingerIdMutex);
    if (_pingerId.empty())
        _pingerId = lockPinger.ensurePingThread(*this, _pingIntervalMillis);
}

// Looks at the stored lock document and takes one of three routes. A missing or free lock goes
// straight to acquire; a held one goes to settleHeldLock, which refuses, re-enters or forces it
// free. Returns true only when the lock is held by this process at the end. If other is given, it
// receives the document that was decisive, which on refusal is that of the current holder.
bool DistributedLock::lock_try(const std::string& why, bool reenter, BSONObj* other, double timeoutSeconds) {
    // Pinging has to be under way before the lock is taken. Other processes judge the holder by
    // its changing ping, and one that stays the same for the whole timeout lets them force the
    // lock.
    ensurePinger();
    verify(!_name.empty());

    LOG(lockLogLevel) << "trying to acquire new distributed lock for " << _name << " on "
                      << _configConnection.toString() << " ( lock timeout : " << _lockTimeoutMillis
                      << ", ping interval : " << _pingIntervalMillis << ", process : " << _process << " )";

    ScopedDbConnection conn(_configConnection.toString(), timeoutSeconds);
    // This query becomes the condition of the acquiring update. Requiring state 0 makes the update
    // itself decide between competitors: once one of them has written state 1, the others match
    // nothing.
    BSONObjBuilder queryBuilder;
    queryBuilder.append(LocksType::name.name(), _name);
    queryBuilder.append(LocksType::state.name(), 0);

    const BSONObj found = conn->findOne(locksNs(), Query(byName(_name))).getOwned();
    if (found.isEmpty()) {
        LOG(lockLogLevel) << "inserting initial doc in config.locks for lock " << _name;
        try {
            conn->insert(locksNs(), BSONObjBuilder()
                                        .append(LocksType::name.name(), _name)
                                        .append(LocksType::state.name(), 0)
                                        .append(LocksType::who.name(), "")
                                        .obj());
        } catch (const UserException& e) {
            // A failed insert is only logged, since another process may have created the document
            // in the meantime. Whether the lock can be had is settled by the conditional update in
            // acquire.
            warning() << "could not insert initial doc for distributed lock " << _name << causedBy(e);
        }
    } else if (found.getField(LocksType::state.name()).numberInt() <= 0) {
        const BSONElement ts = found.getField(LocksType::lockID.name());
        if (!ts.eoo()) {
            // Pins the update to the exact free document just read. If another process takes and
            // releases the lock in between, the state is 0 again but the ts differs, so the update
            // does not match. A freshly inserted document has no ts yet and gets no such
            // condition.
            queryBuilder.append(ts);
        }
    } else {
        switch (settleHeldLock(conn, found, reenter)) {
            case HeldLockOutcome::kRefused:
                if (other)
                    *other = found.getOwned();
                conn.done();
                return false;
            case HeldLockOutcome::kReentered:
                if (other)
                    *other = found;
                conn.done();
                return true;
            case HeldLockOutcome::kAcquire:
                // The lock has been forced to state 0, so the query built above, with name and
                // state but no ts, can now match it.
                break;
        }
    }

    bool gotLock = false;
    try {
        gotLock = acquire(*conn, queryBuilder.obj(), why, other);
    } catch (const LockException&) {
        // acquire wraps the database errors of its writes in LockException. Handing the connection
        // back here keeps it in the pool, because a scoped connection destroyed without done() is
        // dropped.
        conn.done();
        throw;
    }
    conn.done();
    return gotLock;
}

// Decides what to do about a lock in state 1 or higher. A re-entry needs the same process, state
// 2, no pending lazy unlock and a ping that is not overdue. A caller who did not ask for re-entry
// can only force the lock, and only after the timeout has passed with no sign of life from the
// holder.
DistributedLock::HeldLockOutcome DistributedLock::settleHeldLock(ScopedDbConnection& conn, const BSONObj& found,
                                                                 bool reenter) {
    const distlock_detail::HeldLock holder = distlock_detail::heldLockOf(found);
    const std::string& holderProcess = holder.process;
    const std::string lockName = holder.name + "/" + holderProcess;
    const int holderState = holder.state;
    const OID holderTs = holder.ts;

    const bool sameProcess = holderProcess == _process;
    const bool scheduled = lockPinger.isScheduledForLazyUnlock(_configConnection, holderTs);
    // The scheduled test matters because a lazy unlock would free the lock behind the back of
    // whoever had just re-entered it.
    const bool canReenter = reenter && sameProcess && !scheduled && holderState == 2;
    // A caller that asked for re-entry and can't have it is refused at once and does not go on to
    // forcing, however old the lock is.
    if (reenter && !canReenter) {
        LOG(lockLogLevel - 1) << "not re-entering distributed lock " << lockName;
        if (!sameProcess) {
            LOG(lockLogLevel - 1) << ", different process " << _process;
        } else if (holderState != 2) {
            LOG(lockLogLevel - 1) << ", state not finalized";
        } else {
            LOG(lockLogLevel - 1) << ", ts " << holderTs.toString() << " scheduled for late unlock";
        }
        clearLastPing();
        return HeldLockOutcome::kRefused;
    }

    const unsigned long long elapsed = elapsedSinceUnchanged(conn, found, holder, lockName);
    const unsigned long long takeover = _lockTimeoutMillis;
    // A re-entry is refused once the timeout has run out, since from then on another process is
    // entitled to force the lock.
    if (elapsed > takeover && canReenter) {
        LOG(lockLogLevel - 1) << "not re-entering distributed lock " << lockName << "' because elapsed time "
                              << elapsed << " > takeover time " << takeover;
        return HeldLockOutcome::kRefused;
    }
    // Forcing needs strictly more than the timeout: with 900,000 ms, an elapsed time of 900,000 is
    // refused and 900,001 goes ahead.
    if (elapsed <= takeover && !canReenter) {
        LOG(lockLogLevel) << "could not force lock '" << lockName << "' because elapsed time " << elapsed
                          << " <= takeover time " << takeover;
        return HeldLockOutcome::kRefused;
    }
    LOG(lockLogLevel - 1) << (canReenter ? "re-entering" : "forcing") << " lock '" << lockName
                          << "' because " << (canReenter ? "re-entering is allowed, " : "")
                          << "elapsed time " << elapsed << " > takeover time " << takeover;

    if (!canReenter)
        return forceLock(conn, holder, lockName) ? HeldLockOutcome::kAcquire : HeldLockOutcome::kRefused;
    return reenterLock(conn, holder, lockName) ? HeldLockOutcome::kReentered : HeldLockOutcome::kRefused;
}

// Returns how long the holder has shown no change, measured on the config server's clock between
// calls. The first call that sees a new ping or ts stores it with the current remote time and
// returns 0, so one attempt can't both discover a holder and time it out. Seen first at 1,000,000
// and unchanged at 1,900,001, the result is 900,001.
unsigned long long DistributedLock::elapsedSinceUnchanged(ScopedDbConnection& conn, const BSONObj& found,
                                                          const distlock_detail::HeldLock& holder,
                                                          const std::string& lockName) {
    BSONObj ping = conn->findOne(LockpingsType::ConfigNS,
                                 Query(BSONObjBuilder()
                                           .appendAs(found.getField(LocksType::process.name()),
                                                     LockpingsType::process.name())
                                           .obj()))
                       .getOwned();
    if (ping.isEmpty()) {
        LOG(lockLogLevel) << "empty ping found for process in lock '" << lockName << "'";
        // A holder with no ping document is given a fixed default date. It then looks like a ping
        // that does not move, so the timeout can still run out for it.
        ping = BSONObjBuilder()
                   .append(LockpingsType::process.name(), holder.process)
                   .appendDate(LockpingsType::ping.name(), Date_t())
                   .obj();
    }
    const distlock_detail::HolderPing holderPing = distlock_detail::holderPingOf(ping);
    const std::string& pingProcess = holderPing.process;
    const Date_t pingDate = holderPing.ping;

    unsigned long long elapsed = 0;
    const LastPingEntry cached = cachedLastPing();
    LOG(lockLogLevel) << "checking last ping for lock '" << lockName << "' against process "
                      << cached.pingProcess << " and ping " << cached.pingDate;
    try {
        // The time comes from the config server because the stored observation is also in its
        // time. Mixing in a local clock would add the difference between the two machines to
        // elapsed.
        const Date_t remote = readServerTime(_configConnection, kTakeoverTimeReadDelayMillis);
        // Pings count only for a finalized lock. In state 1 a fresh ping does not restart the
        // wait, so an acquisition that got stuck halfway can time out even while its process is
        // still alive and pinging.
        const bool pingChanged =
            holder.state == 2 && (cached.pingProcess != pingProcess || cached.pingDate != pingDate);
        const bool lockChanged = cached.lockTs != holder.ts;
        if (pingChanged || lockChanged) {
            cacheLastPing(LastPingEntry{pingProcess, pingDate, remote, holder.ts});
        } else if (remote.millis > cached.observedRemoteTime.millis) {
            elapsed = remote.millis - cached.observedRemoteTime.millis;
        }
    } catch (const LockException& e) {
        warning() << "Could not get remote time from " << _configConnection.toString() << causedBy(e);
        // Without a remote time nothing can be measured, so the observation is dropped and elapsed
        // stays 0. A caller hoping to force the lock is refused and has to wait a full timeout
        // again.
        clearLastPing();
    }
    return elapsed;
}

// Sets the holder's document to state 0 without taking the lock; the caller still has to win it
// through acquire. False means that the document changed first.
bool DistributedLock::forceLock(ScopedDbConnection& conn, const distlock_detail::HeldLock& holder,
                                const std::string& lockName) {
    clearLastPing();
    try {
        // The timeout was measured on the first config server's clock, so it is trusted only while
        // the servers agree on the time. The exception raised here is caught below and reaches the
        // caller as a LockException.
        if (isClusterClockSkewed()) {
            uassertFailed(14023, "remote time in cluster " + _configConnection.toString() +
                                     " is now skewed, cannot force lock.");
        }
        // Matching the state and ts read earlier means only that very holder can be forced out. If
        // it released the lock, or another process has taken it since, nothing matches.
        conn->update(locksNs(),
                     Query(BSONObjBuilder()
                               .append(LocksType::name.name(), _name)
                               .append(LocksType::state.name(), holder.state)
                               .append(LocksType::lockID.name(), holder.ts)
                               .obj()),
                     setOf(BSONObjBuilder().append(LocksType::state.name(), 0).obj()));
        const WriteOutcome forced = lastErrorOf(*conn);
        if (!writeDone(forced.reply, forced.text)) {
            logLockFailure("Could not force lock", lockName, forced.text, "(another force won");
            return false;
        }
    } catch (const UpdateNotTheSame&) {
        // An uneven result still counts as forced. The acquisition that follows has its own
        // condition on state 0 and settles servers that disagree one by one.
        warning() << "lock forcing " << lockName << " inconsistent";
    } catch (const DBException& e) {
        // The caller does not return the connection when this throws, so it has to be done here.
        conn.done();
        throw LockException("exception forcing distributed lock " + lockName + causedBy(e), 13660);
    }
    LOG(lockLogLevel - 1) << "lock '" << lockName << "' successfully forced";
    return true;
}

// Confirms a lock that this process already holds. The update writes state 2 over state 2, so it
// changes nothing; its purpose is the match count, which shows that the document still carries the
// same ts. Unlike in forceLock, an uneven result means failure, because holding the lock can't be
// claimed on only some servers.
bool DistributedLock::reenterLock(ScopedDbConnection& conn, const distlock_detail::HeldLock& holder,
                                  const std::string& lockName) {
    clearLastPing();
    try {
        conn->update(locksNs(),
                     Query(BSONObjBuilder()
                               .append(LocksType::name.name(), _name)
                               .append(LocksType::state.name(), 2)
                               .append(LocksType::lockID.name(), holder.ts)
                               .obj()),
                     setOf(BSONObjBuilder().append(LocksType::state.name(), 2).obj()));
        const WriteOutcome reentered = lastErrorOf(*conn);
        if (!writeDone(reentered.reply, reentered.text)) {
            logLockFailure("Could not re-enter lock", lockName, reentered.text, "(not sure lock is held");
            return false;
        }
    } catch (const UpdateNotTheSame&) {
        warning() << "inconsistent state re-entering lock, lock " << lockName << " not held";
        return false;
    } catch (const DBException& e) {
        conn.done();
        throw LockException("exception re-entering distributed lock " + lockName + causedBy(e), 13660);
    }
    LOG(lockLogLevel - 1) << "re-entered distributed lock '" << lockName << "'";
    return true;
}

// Takes the lock in two steps: state 1 announces the attempt under a new ts, and state 2 makes it
// final. If the config servers accept the first step unevenly, a tournament by ts picks the
// winner. Returns false when another process won, and throws LockException on database errors
// during these writes.
bool DistributedLock::acquire(DBClientBase& conn, const BSONObj& query, const std::string& why, BSONObj* other) {
    clearLastPing();
    OID ts;
    // The new ts identifies this one acquisition. Unlocking, forcing and the lazy unlock all match
    // on it, so they can't touch a later holder of the same lock name.
    ts.init();
    const BSONObj details = BSONObjBuilder()
                                .append(LocksType::state.name(), 1)
                                .append(LocksType::who.name(), getThreadLockIdentity())
                                .append(LocksType::process.name(), _process)
                                .appendDate("when", jsTime())
                                .append(LocksType::why.name(), why)
                                .append(LocksType::lockID.name(), ts)
                                .obj();
    const BSONElement ourTs = details.getField(LocksType::lockID.name());
    const std::string lockName = _name + "/" + _process;

    BSONObj current;
    bool gotLock = false;
    try {
        LOG(lockLogLevel) << "about to acquire distributed lock '" << lockName << "':\n"
                          << details.jsonString(Extended, 1) << "\n"
                          << query.jsonString(Extended, 1);
        conn.update(locksNs(), Query(query), setOf(details));
        const WriteOutcome acquired = lastErrorOf(conn);
        // Read back whether or not the update matched: after a win this is our own document, after
        // a loss that of the competitor, which is passed to the caller through other.
        current = conn.findOne(locksNs(), Query(byName(_name))).getOwned();
        if (writeDone(acquired.reply, acquired.text)) {
            gotLock = true;
        } else {
            logLockFailure("could not acquire lock", lockName, acquired.text, "(another update won)");
            if (other)
                *other = current;
            gotLock = false;
        }
    } catch (const UpdateNotTheSame& up) {
        // The config servers took the state-1 write unevenly: settle each
        // one so that the acquisition with the greatest ts holds all.
        warning() << "distributed lock '" << lockName << " did not propagate properly." << causedBy(up);
        // Starts the tournament without a leader. In the loop, current keeps the document with the
        // greatest ts found so far.
        current = BSONObj();
        for (std::size_t i = 0; i < up.size(); ++i) {
            const std::string server = up[i].first;
            ScopedDbConnection indDB(server);
            BSONObj indUpdate;
            try {
                indUpdate = indDB->findOne(locksNs(), Query(byName(_name))).getOwned();
                const BSONElement theirTs = indUpdate.getField(LocksType::lockID.name());
                // Our ts replaces a smaller one, or any ts whose lock is free. A server that shows
                // a greater ts with a non-zero state is left alone, and that document will beat
                // ours. Competitors running the same loop apply the same order, so they lean
                // towards the same winner.
                if (ordersBefore(theirTs, ourTs) || indUpdate.getField(LocksType::state.name()).numberInt() == 0) {
                    // The condition on the ts just read makes this a compare-and-set: if the
                    // server's document changed in the meantime, nothing is written, and the read
                    // below shows who is there now.
                    indDB->update(locksNs(),
                                  Query(BSONObjBuilder()
                                            .append(LocksType::name.name(), _name)
                                            .append(LocksType::lockID.name(), lockIdOf(indUpdate))
                                            .obj()),
                                  setOf(BSONObjBuilder()
                                            .append(LocksType::lockID.name(), ts)
                                            .append(LocksType::state.name(), 1)
                                            .obj()));
                    indUpdate = indDB->findOne(locksNs(), Query(byName(_name))).getOwned();
                    if (indUpdate.getField(LocksType::state.name()).numberInt() < 1) {
                        LOG(lockLogLevel - 1) << "lock tournament interrupted, so no lock was taken; new state of lock: "
                                              << indUpdate;
                        // A state below 1 after our write means that somebody freed the lock
                        // during the tournament. The default-built id put into current differs
                        // from ours, so the comparison after the loop takes the losing branch.
                        OID zero;
                        current = BSONObjBuilder().append(LocksType::lockID.name(), zero).obj();
                        indDB.done();
                        break;
                    }
                }
            } catch (const DBException& e) {
                // Thrown from inside a handler, so the DBException handler further down does not
                // catch it and the caller sees code 13661 unchanged.
                throw LockException("distributed lock " + lockName +
                                        " had errors communicating with individual server " + server + causedBy(e),
                                    13661);
            }
            verify(!indUpdate.isEmpty());
            if (current.isEmpty() ||
                ordersBefore(current.getField(LocksType::lockID.name()),
                             indUpdate.getField(LocksType::lockID.name())))
                current = indUpdate;
            indDB.done();
        }
        // We have won only if no server showed a greater ts than ours. For example, our ts on two
        // servers and a greater one on the third means that the lock is lost.
        if (current.getField(LocksType::lockID.name()).woCompare(ourTs, true) != 0) {
            LOG(lockLogLevel - 1) << "lock update lost, lock '" << lockName << "' not propagated.";
            // Some servers may still carry our ts in state 1. The lazy unlock clears them later,
            // so the lost attempt does not go on blocking the lock.
            lockPinger.addLazyUnlock(_configConnection, ts);
            gotLock = false;
        } else {
            LOG(lockLogLevel - 1) << "lock update won, completing lock propagation for '" << lockName << "'";
            gotLock = true;
        }
    } catch (const DBException& e) {
        throw LockException("exception creating distributed lock " + lockName + causedBy(e), 13663);
    }

    if (gotLock) {
        // The same details with state 2 instead of 1, so the ts, process and reason stay those of
        // the attempt that won.
        const BSONObj finalDetails = withState(details, 2);
        try {
            conn.update(locksNs(), Query(byName(_name)), setOf(finalDetails));
            const WriteOutcome finalized = lastErrorOf(conn);
            current = conn.findOne(locksNs(), Query(byName(_name))).getOwned();
            if (!writeDone(finalized.reply, finalized.text)) {
                warning() << "could not finalize winning lock " << lockName
                          << (finalized.text.empty() ? std::string(" (did not update lock) ")
                                                     : causedBy(finalized.text));
                // The finalizing write matched nothing or reported an error, so the lock can't be
                // claimed although the first step was won.
                gotLock = false;
            }
        } catch (const DBException& e) {
            // After an exception it is unknown whether state 2 was stored. Queuing the ts gets the
            // lock freed in either case, and until then the status check and re-entry treat it as
            // not held.
            lockPinger.addLazyUnlock(_configConnection, ts);
            throw LockException("exception finalizing winning lock" + causedBy(e), 13662);
        }
    }

    if (other)
        *other = current;
    if (gotLock) {
        LOG(lockLogLevel - 1) << "distributed lock '" << lockName
                              << "' acquired, ts : " << distlock_detail::lockIdText(current);
    } else {
        LOG(lockLogLevel - 1) << "distributed lock '" << lockName << "' was not acquired.";
    }
    return gotLock;
}

// Sets the document with the lock's ts back to state 0, in up to three attempts. Database errors
// are logged and not thrown, and there is no return value, so the caller can't tell whether the
// release went through. If all attempts fail, the ts is handed to the pinger for a later unlock.
void DistributedLock::unlock(const BSONObj* oldLock) {
    verify(!_name.empty());
    const std::string lockName = _name + "/" + _process;
    BSONObj lockDoc = oldLock ? oldLock->getOwned() : BSONObj();

    const int kAttempts = 3;
    int attempted = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        attempted = attempt;
        std::unique_ptr<ScopedDbConnection> conn;
        try {
            conn = std::make_unique<ScopedDbConnection>(_configConnection.toString());
            // Read only while no document is known. Once fetched it is kept for the later
            // attempts, so a retry goes after the same ts and not after a lock that someone else
            // has taken since.
            if (lockDoc.isEmpty())
                lockDoc = (*conn)->findOne(locksNs(), Query(byName(_name))).getOwned();
            const BSONElement state = lockDoc.getField(LocksType::state.name());
            const BSONElement ts = lockDoc.getField(LocksType::lockID.name());
            // Only a finalized lock with a ts can be released. Trying again would not change the
            // document, so the loop ends, and setting attempted to 0 skips the lazy unlock below.
            if (state.eoo() || state.numberInt() != 2 || ts.eoo()) {
                warning() << "cannot unlock invalid distributed lock " << lockDoc;
                conn->done();
                attempted = 0;
                break;
            }
            (*conn)->update(locksNs(),
                            Query(BSONObjBuilder()
                                      .append(LocksType::name.name(), _name)
                                      .append(LocksType::lockID.name(), lockIdOf(lockDoc))
                                      .obj()),
                            setOf(BSONObjBuilder().append(LocksType::state.name(), 0).obj()));
            const WriteOutcome unlocked = lastErrorOf(**conn);
            if (!writeDone(unlocked.reply, unlocked.text)) {
                warning() << "distributed lock unlock update failed, retrying "
                          << causedBy(unlocked.text.empty() ? std::string("( update not registered )")
                                                            : unlocked.text);
                conn->done();
                // Goes straight to the next attempt; the pause between attempts applies only after
                // an exception.
                continue;
            }
            LOG(lockLogLevel - 1) << "distributed lock '" << lockName << "' unlocked. ";
            conn->done();
            return;
        } catch (const UpdateNotTheSame&) {
            // At least one server reported a different result, so this is neither retried nor
            // queued. Control still reaches the closing warning, which names the takeover timeout
            // as the fallback.
            LOG(lockLogLevel - 1) << "distributed lock '" << lockName << "' unlocked (messily). ";
            conn->done();
            attempted = 0;
            break;
        } catch (const DBException& e) {
            warning() << "distributed lock '" << lockName << "' failed unlock attempt." << causedBy(e);
            if (conn && conn->ok())
                conn->discard();
            // Waits 2 seconds after the first failure and 4 after the second. There is no wait
            // after the last one, as no attempt follows it.
            if (attempt < kAttempts)
                sleepsecs(1 << attempt);
        }
    }

    // True only when the third attempt failed too: a success returns from inside the loop, and the
    // two early exits reset attempted to 0.
    if (attempted == kAttempts) {
        const BSONElement ts = lockDoc.getField(LocksType::lockID.name());
        // A lazy unlock needs a ts to match on. If no attempt managed to read the document, there
        // is none to queue, and only the warning remains.
        if (!lockDoc.isEmpty() && ts.type() == ObjectId) {
            LOG(lockLogLevel - 1) << "could not unlock distributed lock with ts " << ts.oid().toString()
                                  << ", will attempt again later";
            lockPinger.addLazyUnlock(_configConnection, ts.oid());
        } else {
            warning() << "could not unlock untracked distributed lock, a manual force may be required";
        }
    }
    warning() << "distributed lock '" << lockName
              << "' couldn't consummate unlock request. lock may be taken over after "
              << (_lockTimeoutMillis / (60 * 1000)) << " minutes timeout.";
}

// Reports whether this process holds the lock according to the stored document. A database error
// also gives false, with the error text in *reason, so false can mean "could not find out" as well
// as "not held".
bool DistributedLock::checkStatus(double timeoutSeconds, std::string* reason) {
    ScopedDbConnection conn(_configConnection.toString(), timeoutSeconds);
    BSONObj lockDoc;
    try {
        lockDoc = conn->findOne(locksNs(), Query(byName(_name))).getOwned();
    } catch (const DBException& e) {
        *reason = "error checking whether lock " + _name + " is held " + causedBy(e);
        conn.discard();
        return false;
    }
    conn.done();
    // A second try block, because the check can throw as well, for instance on a ts that is not an
    // ObjectId. The connection has already been returned by then, and the document is an owned
    // copy.
    try {
        return distlock_detail::lockDocumentHeldBy(
            lockDoc, _name, _process,
            [this](const OID& id) { return lockPinger.isScheduledForLazyUnlock(_configConnection, id); }, reason);
    } catch (const DBException& e) {
        *reason = "error checking whether lock " + _name + " is held " + causedBy(e);
        return false;
    }
}

// Uses the default timeout, selected by the 0, and the identity of the process instead of that of
// the thread.
ScopedDistributedLock::ScopedDistributedLock(const ConnectionString& conn, const std::string& name)
    : _distLock(conn, name, 0, false) {}

ScopedDistributedLock::~ScopedDistributedLock() {
    // _other holds the document filled in when the lock was acquired. Passing it makes the release
    // match that ts.
    if (_held)
        _distLock.unlock(&_other);
}

// Makes a single attempt, without re-entry. *errMsg is written only when an exception occurred;
// when another process simply holds the lock, the result is false and the text stays as it was.
bool ScopedDistributedLock::tryAcquire(std::string* errMsg) {
    try {
        _held = _distLock.lock_try(_why, false, &_other, 0);
        return _held;
    } catch (const DBException& e) {
        *errMsg = "error acquiring distributed lock " + _distLock.name() + " for " + _why + causedBy(e);
        return false;
    }
}

void ScopedDistributedLock::release() {
    _distLock.unlock(&_other);
}

// Supplies the real clock and the real sleep; the waiting itself is in acquireWith, which takes
// both as functions and so also works with a simulated clock.
bool ScopedDistributedLock::acquire(long long waitForMillis, std::string* errMsg) {
    Timer timer;
    return acquireWith(
        waitForMillis, errMsg, [&timer] { return timer.millis(); }, [](long long millis) { sleepmillis(millis); });
}

// Retries until the lock is held or the wait is over. With waitForMillis of 0 there is exactly one
// attempt, and a negative value sets no time limit. On failure *errMsg names the lock, the time
// waited and the last competing document. If the lock is already held on entry, the loop is
// skipped and the result is true.
bool ScopedDistributedLock::acquireWith(long long waitForMillis, std::string* errMsg,
                                        const std::function<long long()>& elapsedMillis,
                                        const std::function<void(long long)>& sleepMillis) {
    std::string ownErrMsg;
    if (!errMsg)
        errMsg = &ownErrMsg;
    // Elapsed times stay 64-bit: a 32-bit reading turns negative after
    // about 25 days, and a wait that long would then never end.
    long long lastProgressMillis = elapsedMillis();
    const long long startMillis = lastProgressMillis;
    const auto total = [&] { return elapsedMillis() - startMillis; };
    while (!_held) {
        if (waitForMillis > 0 && total() >= waitForMillis)
            break;
        std::string tryErrMsg;
        _held = tryAcquire(&tryErrMsg);
        if (_held)
            break;
        *errMsg = tryErrMsg;
        if (waitForMillis == 0)
            break;
        const long long now = elapsedMillis();
        // The whole-second division means the message appears only after at least 11,000 ms:
        // 10,999 / 1000 is 10, which is not greater than 10. Resetting lastProgressMillis starts
        // the next interval.
        if ((now - lastProgressMillis) / 1000 > 10) {
            log() << "waited " << total() / 1000 << "s for distributed lock " << _distLock.name() << " for "
                  << _why;
            lastProgressMillis = now;
        }
        // Shortens the last pause to the time left: with a retry interval of 1,000 ms and 300 ms
        // remaining, it sleeps 300. The limit check at the top of the loop then ends the wait on
        // time.
        const long long remaining = std::max<long long>(0, waitForMillis - total());
        sleepMillis(std::min(_retryIntervalMillis, remaining));
    }
    if (_held) {
        // The release depends on this document for its ts, so a lock reported as held without one
        // is treated as a broken invariant.
        verify(!_other.isEmpty());
        return true;
    }
    const std::string previous = *errMsg;
    *errMsg = "could not acquire distributed lock " + _distLock.name() + " for " + _why + " after " +
        std::to_string(total() / 1000) + "s, other lock may be held: " + _other.toString() +
        (previous.empty() ? std::string() : causedBy(previous));
    return false;
}

namespace {

// The lock the routing code takes through the catalog.
class CatalogDistributedLock final : public DistributedLockFace {
public:
    CatalogDistributedLock(const ConnectionString& configServers, const std::string& name,
                           unsigned long long lockTimeoutMillis, bool perThread)
        : _lock(configServers, name, lockTimeoutMillis, perThread) {}

    bool lock_try(const std::string& why, bool reenter, BSONObj* other, double timeoutSeconds) override {
        return _lock.lock_try(why, reenter, other, timeoutSeconds);
    }
    void unlock(const BSONObj& lockDoc) override {
        // The caller's document is handed on, so the release applies to the acquisition it
        // describes and the stored document is not looked up first.
        _lock.unlock(&lockDoc);
    }

private:
    DistributedLock _lock;
};

}  // namespace

// The caller owns the returned object. Destroying it does not release the lock, as this wrapper
// has no destructor that unlocks; unlock has to be called with the document that lock_try
// delivered through other.
std::unique_ptr<DistributedLockFace> makeDistributedLockForCatalog(const ConnectionString& configServers,
                                                                   const std::string& name,
                                                                   unsigned long long lockTimeoutMillis,
                                                                   bool perThread) {
    return std::make_unique<CatalogDistributedLock>(configServers, name, lockTimeoutMillis, perThread);
}

}  // namespace telvo
