// The lock pinger, its ping threads and lazy unlocks, and the last-pings
// cache (see distlock.h).
#include <atomic>
#include <exception>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/syncclusterconnection.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/s/catalog/distlock.h"
#include "telvo/s/catalog/types/type_lockpings.h"
#include "telvo/s/catalog/types/type_locks.h"

namespace telvo {

// Definition of the one cache that all lock objects of the process share; its entries are keyed by
// connection text and lock name together.
DistributedLock::LastPings DistributedLock::pingCache;

// Allocated once and never deleted: the detached ping threads run on this object and may still be
// using it while the process's static objects are destroyed.
DistributedLockPinger& lockPinger = *new DistributedLockPinger();

namespace {

// Read only when a ping thread is about to be started; turning it off does not stop threads that
// already run.
std::atomic<bool> pingingEnabled{true};

// Ping cycles of every ping thread of the process.
std::atomic<unsigned long long> pingCycles{0};

// Pings older than this of processes that no lock names are removed.
constexpr unsigned long long kOldPingMillis = 4ULL * 24 * 60 * 60 * 1000;

// Bounds the waits on the ping thread's connection, which also carries the lazy unlocks sent while
// _pingerMutex is held.
constexpr double kPingSocketTimeoutSeconds = 30;

}  // namespace

bool isPingingEnabled() {
    return pingingEnabled.load();
}

void setPingingEnabled(bool enabled) {
    pingingEnabled.store(enabled);
}

// Returns a copy, so the caller uses it without the mutex. Looking up an unknown key inserts a
// default entry, which reads as an empty process name and zero dates.
DistributedLock::LastPingEntry DistributedLock::LastPings::get(const ConnectionString& conn,
                                                               const std::string& lockName) {
    mutex::Guard lk(_lastPingsMutex);
    return _entries[{conn.toString(), lockName}];
}

void DistributedLock::LastPings::set(const ConnectionString& conn, const std::string& lockName,
                                     const LastPingEntry& entry) {
    mutex::Guard lk(_lastPingsMutex);
    _entries[{conn.toString(), lockName}] = entry;
}

// The key of _seen and _killRequests. It is compared as text, so the same servers listed in
// another order give another id and their own ping thread.
std::string DistributedLockPinger::makePingId(const ConnectionString& conn, const std::string& process) {
    return conn.toString() + "/" + process;
}

// Starts at most one thread for each ping id: _pingerMutex stays held from the lookup to the
// insert, so two callers cannot both find the id missing. Returns an empty string when pinging is
// disabled. When the clock check fails it throws and records nothing, so the next call checks
// again.
std::string DistributedLockPinger::ensurePingThread(const DistributedLock& lock, unsigned long long pingIntervalMillis) {
    if (!isPingingEnabled())
        return std::string();
    mutex::Guard lk(_pingerMutex);
    const ConnectionString& conn = lock.getRemoteConnection();
    const std::string pingId = makePingId(conn, lock.getProcessId());
    // A running thread keeps the interval it was started with; the one passed here is then
    // ignored.
    if (_seen.count(pingId) > 0)
        return pingId;
    try {
        // This exception is caught by the handler just below and leaves as 13651 with the 13650
        // text nested in it, as do the LockExceptions that the check itself throws.
        if (!DistributedLock::checkClockSkew(conn, 3, lock.maxClockSkewMillis(), lock.maxNetworkDelayMillis())) {
            throw LockException("clock skew of the cluster " + conn.toString() +
                                    " is too far out of bounds to allow distributed locking.",
                                13650);
        }
    } catch (const LockException& e) {
        throw LockException("error checking clock skew of cluster " + conn.toString() + causedBy(e), 13651);
    }
    // The thread gets copies, because it is detached and may outlive the lock object.
    const ConnectionString addr = conn;
    // The clock skew belongs to the calling thread, so it is read here and set again inside the
    // new one.
    const long long skew = getJsTimeThreadSkew();
    const std::string process = lock.getProcessId();
    platform::startThread([this, addr, skew, process, pingIntervalMillis] {
        runPingThread(addr, skew, process, pingIntervalMillis);
    }).detach();
    // Recorded after the start, so a start that throws leaves no id without a thread. The new
    // thread cannot overtake this line: its first killRequested waits for the mutex held here.
    _seen.insert(pingId);
    return pingId;
}

// Only queues the release. The entry is handled by a ping thread whose connection text is the
// same; none is started here.
void DistributedLockPinger::addLazyUnlock(const ConnectionString& conn, const OID& lockId) {
    mutex::Guard lk(_pingerMutex);
    _lazyUnlocks.emplace_back(conn.toString(), lockId);
}

bool DistributedLockPinger::isScheduledForLazyUnlock(const ConnectionString& conn, const OID& lockId) {
    mutex::Guard lk(_pingerMutex);
    for (const auto& entry : _lazyUnlocks) {
        if (entry.first == conn.toString() && entry.second == lockId)
            return true;
    }
    return false;
}

// Only marks the request. The thread looks at it between cycles, so it can go on for a whole sleep
// before it ends. The id must belong to a recorded thread, or verify fails.
void DistributedLockPinger::requestKill(const ConnectionString& conn, const std::string& process) {
    mutex::Guard lk(_pingerMutex);
    const std::string pingId = makePingId(conn, process);
    verify(_seen.count(pingId) > 0);
    _killRequests.insert(pingId);
}

bool DistributedLockPinger::killRequested(const ConnectionString& conn, const std::string& process) {
    mutex::Guard lk(_pingerMutex);
    return _killRequests.count(makePingId(conn, process)) > 0;
}

// Both erasures happen under one lock. With the id gone from _seen, ensurePingThread can start a
// new thread for it, and that thread must not find the old kill request.
void DistributedLockPinger::clearKill(const ConnectionString& conn, const std::string& process) {
    mutex::Guard lk(_pingerMutex);
    const std::string pingId = makePingId(conn, process);
    _killRequests.erase(pingId);
    _seen.erase(pingId);
}

// The body of the detached thread. Nothing may escape it, since an exception leaving a thread's
// function terminates the process; hence the catch of everything else after std::exception.
void DistributedLockPinger::runPingThread(const ConnectionString& addr, long long clockSkewMillis,
                                          const std::string& process, unsigned long long sleepMillis) {
    setJsTimeThreadSkew(clockSkewMillis);
    try {
        distLockPingThread(addr, process, sleepMillis);
    } catch (const std::exception& e) {
        error() << "unexpected error while running distributed lock pinger for " << addr.toString()
                << ", process " << process << causedBy(e);
    } catch (...) {
        error() << "unknown error while running distributed lock pinger for " << addr.toString() << ", process "
                << process;
    }
}

// Runs with _pingerMutex held by the caller, as it walks and erases _lazyUnlocks without locking.
// Entries that fail stay in the list and are tried again in the next cycle.
void DistributedLockPinger::freeLazyUnlocks(DBClientBase& conn, const ConnectionString& addr,
                                            const std::string& process) {
    const std::string clusterText = addr.toString();
    std::size_t ours = 0;
    for (const auto& entry : _lazyUnlocks)
        ours += entry.first == clusterText ? 1 : 0;
    if (ours > 0) {
        LOG(DistributedLock::lockLogLevel - 1)
            << "trying to delete " << ours << " old lock entries for process " << process;
    }

    // Only this thread's config servers hold the acquisitions it may free,
    // and an entry goes only once its release is confirmed there: the
    // update matched the lock, or no lock carries the id any more.
    for (auto it = _lazyUnlocks.begin(); it != _lazyUnlocks.end();) {
        if (it->first != clusterText) {
            ++it;
            continue;
        }
        // A copy, not a reference: the entry may be erased before this round is over.
        const OID lockId = it->second;
        // Matched by acquisition id, not by lock name, so a lock that has since been taken again
        // under a new id is left alone.
        const BSONObj byTs = BSONObjBuilder().append(LocksType::lockID.name(), lockId).obj();
        bool confirmed = false;
        try {
            conn.update(LocksType::ConfigNS, Query(byTs),
                        BSONObjBuilder()
                            .append("$set", BSONObjBuilder().append(LocksType::state.name(), 0).obj())
                            .obj());
            const BSONObj lastError = conn.getLastErrorDetailed();
            const std::string errorText = DBClientWithCommands::getLastErrorString(lastError);
            const BSONElement n = lastError.getField("n");
            // An update without an error may still have matched nothing, so n is needed too. With
            // n at 0, the lookup that follows decides: no document with this id means there is
            // nothing left to free.
            if (errorText.empty() && !n.eoo() && n.numberInt() >= 1) {
                confirmed = true;
            } else if (errorText.empty() && conn.findOne(LocksType::ConfigNS, Query(byTs)).isEmpty()) {
                confirmed = true;
            } else {
                warning() << "could not remove old distributed lock with ts " << lockId.toString()
                          << causedBy(errorText.empty() ? std::string("the lock still carries it") : errorText);
            }
            if (confirmed) {
                LOG(DistributedLock::lockLogLevel - 1)
                    << "handled late remove of old distributed lock with ts " << lockId.toString();
            }
        } catch (const UpdateNotTheSame&) {
            // Every server either freed the acquisition or never held it.
            LOG(DistributedLock::lockLogLevel - 1)
                << "partially removed old distributed lock with ts " << lockId.toString();
            confirmed = true;
        } catch (const std::exception& e) {
            // The failure concerns this entry only; it is kept and the loop moves on to the next
            // one.
            warning() << "could not remove old distributed lock with ts " << lockId.toString() << causedBy(e);
        }
        // erase returns the entry after the removed one, so the walk goes on without using an
        // invalid iterator.
        it = confirmed ? _lazyUnlocks.erase(it) : std::next(it);
    }

    std::size_t left = 0;
    for (const auto& entry : _lazyUnlocks)
        left += entry.first == clusterText ? 1 : 0;
    if (ours > 0 && left > 0) {
        LOG(DistributedLock::lockLogLevel - 1)
            << "not all old lock entries could be removed for process " << process;
    }
}

void DistributedLockPinger::distLockPingThread(const ConnectionString& addr, const std::string& process,
                                               unsigned long long sleepMillis) {
    setThreadName("LockPinger");
    const std::string pingId = makePingId(addr, process);
    log() << "creating distributed lock ping thread for " << addr.toString() << " and process " << process
          << " (sleeping for " << sleepMillis << "ms)";

    Date_t lastPingTime = jsTime();
    // Both conditions are tested once per cycle, before the ping, so a shutdown or kill seen here
    // stops the thread without another write.
    while (!inShutdown() && !killRequested(addr, process)) {
        LOG(DistributedLock::lockLogLevel + 2) << "distributed lock pinger '" << pingId << "' about to ping.";
        try {
            ScopedDbConnection conn(addr.toString(), kPingSocketTimeoutSeconds);

            const Date_t pingTime = jsTime();
            const unsigned long long elapsed = pingTime.millis - lastPingTime.millis;
            // With an interval of 30000 ms, the warning comes when more than 300000 ms lie between
            // two ping attempts.
            if (elapsed > 10 * sleepMillis) {
                warning() << "Lock pinger for addr: " << addr.toString() << ", proc: " << process
                          << " was inactive for " << elapsed << " ms";
            }
            lastPingTime = pingTime;

            // The first flag asks for an upsert, so the first ping of a process creates its
            // document and later ones only move the date.
            conn->update(LockpingsType::ConfigNS,
                         Query(BSONObjBuilder().append(LockpingsType::process.name(), process).obj()),
                         BSONObjBuilder()
                             .append("$set", BSONObjBuilder().appendDate(LockpingsType::ping.name(), pingTime).obj())
                             .obj(),
                         true, false);
            std::string err = conn->getLastError();
            if (!err.empty()) {
                warning() << "pinging failed for distributed lock pinger '" << pingId << "'." << causedBy(err);
                // continue skips the sleep at the end of the loop, so this path hands back the
                // connection and sleeps itself; without that it would retry in a tight loop.
                conn.done();
                sleepmillis(static_cast<long long>(sleepMillis));
                continue;
            }

            // A set, because one process may be named by many lock documents and is needed once in
            // the $nin list.
            std::set<std::string> pids;
            {
                std::unique_ptr<DBClientCursor> locks = conn->query(LocksType::ConfigNS, Query());
                uassert(16060, "cannot query locks collection on config server " + conn.getHost(), locks);
                while (locks->more()) {
                    const BSONObj lock = locks->next();
                    const BSONElement holder = lock.getField(LocksType::process.name());
                    if (!holder.eoo())
                        pids.insert(holder.str());
                }
            }

            // Builds {$nin: [pids]} for the process field. A ping is removed only if no lock names
            // its process and it is also older than pingTime less 345600000 ms, so an idle but
            // recent process keeps its document.
            BSONObjBuilder named;
            BSONArrayBuilder ninList(named.subarrayStart("$nin"));
            for (const std::string& pid : pids)
                ninList.append(pid);
            // The array must be closed before named.obj() finishes the object around it.
            ninList.done();
            conn->remove(LockpingsType::ConfigNS,
                         Query(BSONObjBuilder()
                                   .append(LockpingsType::process.name(), named.obj())
                                   .append(LockpingsType::ping.name(),
                                           BSONObjBuilder()
                                               .appendDate("$lt", Date_t(pingTime.millis - kOldPingMillis))
                                               .obj())
                                   .obj()),
                         false);
            err = conn->getLastError();
            if (!err.empty()) {
                warning() << "ping cleanup for distributed lock pinger '" << pingId << " failed." << causedBy(err);
                conn.done();
                sleepmillis(static_cast<long long>(sleepMillis));
                continue;
            }

            // fetch_add returns the count before the addition, so exactly one cycle in the process
            // sees 0 and asks for the index, however many ping threads run.
            const unsigned long long counted = pingCycles.fetch_add(1);
            if (counted == 0) {
                conn->ensureIndex(LockpingsType::ConfigNS,
                                  BSONObjBuilder().append(LockpingsType::ping.name(), 1).obj(), false, "", true,
                                  false, -1);
            }
            // Every tenth cycle is logged one level lower, and so shows more readily: counted 9
            // gives 10 % 10 == 0 and subtracts 1, while counted 10 subtracts 0.
            LOG(DistributedLock::lockLogLevel - ((counted + 1) % 10 == 0 ? 1 : 0))
                << "cluster " << addr.toString() << " pinged successfully at " << dateToCtimeString(pingTime)
                << " by distributed lock pinger '" << pingId << "', sleeping for " << sleepMillis << "ms";

            {
                // freeLazyUnlocks relies on this guard; it covers the whole walk, so addLazyUnlock
                // and the other pinger calls wait until it is done.
                mutex::Guard lk(_pingerMutex);
                freeLazyUnlocks(*conn, addr, process);
            }
            conn.done();
        } catch (const std::exception& e) {
            warning() << "distributed lock pinger '" << pingId << "' detected an exception while pinging."
                      << causedBy(e);
        }
        // Reached after an exception as well, so an unreachable server is tried once per interval.
        sleepmillis(static_cast<long long>(sleepMillis));
    }

    warning() << "removing distributed lock ping thread '" << pingId << "'";
    // Only a killed thread clears its marks; one that ends through shutdown leaves its id in
    // _seen.
    if (killRequested(addr, process))
        clearKill(addr, process);
}

}  // namespace telvo
