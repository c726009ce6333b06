// The distributed lock: a named lock that the config servers keep for the
// whole cluster as one document of config.locks, with the liveness pings of
// its holders in config.lockpings.
//
// DistributedLock is one lock name on one set of config servers (one
// server, or three written in step). Every decision is a conditional update
// of the lock document: lock_try takes the lock in two steps (state 1, then
// state 2) under a fresh "ts", re-enters a lock its holder identity holds,
// and takes over a lock whose holder's ping and "ts" have not changed for a
// whole lock timeout, measured on the config servers' clock; unlock frees
// exactly the acquisition whose "ts" it names. The object keeps no record of
// whether the lock is held: only config.locks does. Destroying it neither
// releases the lock nor stops its pinger.
//
// DistributedLockPinger (lockPinger) runs one detached "LockPinger" thread
// per pair of config connection string and holder identity: it pings,
// removes pings older than four days of processes no lock names, and frees
// the acquisitions handed to it for a lazy unlock on its own config servers
// (an entry leaves the list only once its release is confirmed there).
// DistributedLock::pingCache remembers per lock the last ping seen and the
// config servers' time when it was first seen.
//
// ScopedDistributedLock owns one lock for the length of one operation: it
// tries once or keeps trying for a time, and releases a lock it got when it
// goes.
//
// Threads: any thread may use its own DistributedLock objects; the pinger
// and the ping cache lock themselves. Lock order: a lock's "DistributedLock"
// mutex before the pinger's "DistributedLockPinger", never the reverse;
// "DistributedLock::LastPings" is never held with another mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/logstream_builder.h"
#include "telvo/s/routing/distributed_lock_face.h"

namespace telvo {

class DBClientBase;
class ScopedDbConnection;
namespace distlock_detail {
struct HeldLock;
}  // namespace distlock_detail

// A config server's time could not be read within its bounds (13647,
// 13648).
class TimeNotFoundException : public LockException {
public:
    TimeNotFoundException(const std::string& msg, int code) : LockException(msg, code) {}
};

// Reports a lock write that did not take effect: a warning with the error
// text as its cause when there is one, else (the write matched nothing) a
// line at level 0 that ends with alternative.
void logLockFailure(StringData prefix, StringData lockName, StringData errorText, StringData alternative);

class DistributedLock {
public:
    // The level of the lock's log lines: debug level 1, empty label; one
    // below it shows at the default verbosity.
    static const LabeledLevel lockLogLevel;

    static constexpr unsigned long long kDefaultLockTimeoutMillis = 15 * 60 * 1000;
    // The network-delay bound of lock_try's reading of the config servers'
    // time, whatever the lock's own bound.
    static constexpr unsigned long long kTakeoverTimeReadDelayMillis = 30000;

    struct LastPingEntry {
        std::string pingProcess;
        Date_t pingDate;
        Date_t observedRemoteTime;
        OID lockTs;
    };

    // The last ping each lock saw, keyed by (config connection text, lock
    // name). Entries live until the process ends.
    class LastPings {
    public:
        // A missing entry is first stored with the default values.
        LastPingEntry get(const ConnectionString& conn, const std::string& lockName);
        void set(const ConnectionString& conn, const std::string& lockName, const LastPingEntry& entry);

    private:
        mutex _lastPingsMutex{"DistributedLock::LastPings"};
        std::map<std::pair<std::string, std::string>, LastPingEntry> _entries;
    };
    static LastPings pingCache;

    // lockTimeoutMillis 0 means kDefaultLockTimeoutMillis. perThread makes
    // the holder the calling thread's lock identity instead of the process
    // identity. Sends nothing.
    DistributedLock(const ConnectionString& conn, const std::string& name, unsigned long long lockTimeoutMillis = 0,
                    bool perThread = false);
    DistributedLock(const DistributedLock&) = delete;
    DistributedLock& operator=(const DistributedLock&) = delete;

    // One try to take the lock for why. reenter accepts the lock this holder
    // identity holds in state 2. *other (when given) receives the lock
    // document as last seen: this holder's when the lock was got, else the
    // holder's; it is left alone when a LockException leaves. timeoutSeconds
    // is the socket time-out of the config-server connection (0: none).
    // LockException 13660 to 13663 (and 13651 from the pinger's clock check)
    // for failures of the lock machinery; a failed first read of the lock or
    // ping document leaves unchanged.
    bool lock_try(const std::string& why, bool reenter = false, BSONObj* other = nullptr,
                  double timeoutSeconds = 0);

    // Frees the acquisition that oldLock (the document lock_try gave back)
    // names by its "ts"; null or empty reads the document first. Never
    // throws for the config servers' failures: three failed attempts hand
    // the "ts" to the pinger's lazy unlocks. Only an empty name is refused.
    void unlock(const BSONObj* oldLock = nullptr);

    // Whether this holder still holds the lock; false with *reason when not.
    // A failure to get a connection throws; a failed read is a false
    // result.
    bool checkStatus(double timeoutSeconds, std::string* reason);

    // Whether the config servers' clocks spread more than the lock allows.
    bool isClusterClockSkewed();
    // The first config server's time.
    Date_t clusterTime();

    // Asks the pinger to stop the ping thread of this lock's config servers
    // and holder; false when lock never had one confirmed.
    static bool killPinger(DistributedLock& lock);

    // The first server of cluster's time, read with {serverStatus: 1} and
    // corrected by half the round trip. TimeNotFoundException 13647 when the
    // server cannot answer, 13648 when it took more than twice
    // maxNetworkDelayMillis; a reply without a Date "localTime" is 13111.
    static Date_t readServerTime(const ConnectionString& cluster, unsigned long long maxNetworkDelayMillis);
    // Whether the spread of the servers' average skews over repetitions
    // readings is at most maxClockSkewMillis. A failed reading throws.
    static bool checkClockSkew(const ConnectionString& cluster, unsigned repetitions,
                               unsigned long long maxClockSkewMillis, unsigned long long maxNetworkDelayMillis);

    const ConnectionString& getRemoteConnection() const {
        return _configConnection;
    }
    const std::string& getProcessId() const {
        return _process;
    }
    const std::string& name() const {
        return _name;
    }
    unsigned long long lockTimeoutMillis() const {
        return _lockTimeoutMillis;
    }
    unsigned long long maxClockSkewMillis() const {
        return _maxClockSkewMillis;
    }
    unsigned long long maxNetworkDelayMillis() const {
        return _maxNetworkDelayMillis;
    }
    unsigned long long pingIntervalMillis() const {
        return _pingIntervalMillis;
    }

private:
    LastPingEntry cachedLastPing();
    void cacheLastPing(const LastPingEntry& entry);
    void clearLastPing();
    // Asks the pinger for a ping thread while none was confirmed.
    void ensurePinger();
    // What lock_try does about a lock document found in a state above 0.
    enum class HeldLockOutcome {
        kRefused,    // the holder keeps it: lock_try returns false
        kReentered,  // this holder took it again: lock_try returns true
        kAcquire,    // forced free: lock_try goes on to acquire it
    };
    HeldLockOutcome settleHeldLock(ScopedDbConnection& conn, const BSONObj& found, bool reenter);
    // Milliseconds of the config servers' clock for which the holder's ping
    // and the lock's ts have been seen unchanged; 0 when either changed or
    // the time could not be read.
    unsigned long long elapsedSinceUnchanged(ScopedDbConnection& conn, const BSONObj& found,
                                             const distlock_detail::HeldLock& holder, const std::string& lockName);
    // Sets a stale holder's lock back to state 0: false when the write was
    // not done (another force won). Raises LockException 14023 and 13660.
    bool forceLock(ScopedDbConnection& conn, const distlock_detail::HeldLock& holder, const std::string& lockName);
    // Takes again a lock this holder holds in state 2: whether it did.
    // Raises LockException 13660.
    bool reenterLock(ScopedDbConnection& conn, const distlock_detail::HeldLock& holder, const std::string& lockName);
    // The acquisition of lock_try from step one on, with query the
    // condition of the state-1 write.
    bool acquire(DBClientBase& conn, const BSONObj& query, const std::string& why, BSONObj* other);

    const ConnectionString _configConnection;
    const std::string _name;
    const std::string _process;
    const unsigned long long _lockTimeoutMillis;
    const unsigned long long _maxClockSkewMillis;
    const unsigned long long _maxNetworkDelayMillis;
    const unsigned long long _pingIntervalMillis;
    mutex _pingerIdMutex{"DistributedLock"};
    std::string _pingerId;
};

// The registry of ping threads and the lazy-unlock list.
class DistributedLockPinger {
public:
    DistributedLockPinger() = default;

    // The text of conn, "/" and process.
    static std::string makePingId(const ConnectionString& conn, const std::string& process);

    // The ping id of lock's config servers and holder, with a ping thread
    // started for it after a clock-skew check; the empty string while
    // pinging is disabled. LockException 13651 when the check fails.
    std::string ensurePingThread(const DistributedLock& lock, unsigned long long pingIntervalMillis);

    // Hands an acquisition on conn's config servers to their ping thread,
    // which frees it there; the same id may be added more than once.
    void addLazyUnlock(const ConnectionString& conn, const OID& lockId);
    bool isScheduledForLazyUnlock(const ConnectionString& conn, const OID& lockId);

    // The stop protocol of a ping thread; requestKill fails an internal
    // assertion for a ping id without a thread.
    void requestKill(const ConnectionString& conn, const std::string& process);
    bool killRequested(const ConnectionString& conn, const std::string& process);
    void clearKill(const ConnectionString& conn, const std::string& process);

    // The body of a ping thread; runs until shutdown or a kill request.
    void runPingThread(const ConnectionString& addr, long long clockSkewMillis, const std::string& process,
                       unsigned long long sleepMillis);

private:
    void distLockPingThread(const ConnectionString& addr, const std::string& process,
                            unsigned long long sleepMillis);
    // Frees, on conn, the lazy unlocks of addr's config servers; called with
    // _pingerMutex held.
    void freeLazyUnlocks(DBClientBase& conn, const ConnectionString& addr, const std::string& process);

    mutex _pingerMutex{"DistributedLockPinger"};
    std::set<std::string> _killRequests;
    std::set<std::string> _seen;
    // (config connection text, lock id), in insertion order.
    std::list<std::pair<std::string, OID>> _lazyUnlocks;
};

// The process's pinger. It is never destroyed: its detached threads may
// still run while the process exits.
extern DistributedLockPinger& lockPinger;

bool isPingingEnabled();
void setPingingEnabled(bool enabled);

// One lock held for the length of one operation.
class ScopedDistributedLock {
public:
    // Builds the lock (default timeout, process identity); sends nothing.
    ScopedDistributedLock(const ConnectionString& conn, const std::string& name);
    // Releases the lock when the last try got it.
    virtual ~ScopedDistributedLock();
    ScopedDistributedLock(const ScopedDistributedLock&) = delete;
    ScopedDistributedLock& operator=(const ScopedDistributedLock&) = delete;

    // One try; a DBException of it becomes *errMsg and a false result.
    virtual bool tryAcquire(std::string* errMsg);
    // Tries until the lock is got: for at most waitForMillis when above 0,
    // once when 0, without limit when below 0. errMsg may be null.
    bool acquire(long long waitForMillis, std::string* errMsg);
    // Frees the lock document; the lock counts as held still, so that
    // destruction frees it again (which can only match this acquisition).
    void release();

    void setLockMessage(const std::string& why) {
        _why = why;
    }
    std::string getLockMessage() const {
        return _why;
    }
    bool isAcquired() const {
        return _held;
    }
    void setLockTryIntervalMillis(long long millis) {
        _retryIntervalMillis = millis;
    }
    const BSONObj& lockDocument() const {
        return _other;
    }
    DistributedLock& getDistributedLock() {
        return _distLock;
    }

protected:
    // acquire with its clock and its pause given, so that a test can run the
    // loop over a clock of its own.
    bool acquireWith(long long waitForMillis, std::string* errMsg, const std::function<long long()>& elapsedMillis,
                     const std::function<void(long long)>& sleepMillis);

private:
    DistributedLock _distLock;
    std::string _why;
    long long _retryIntervalMillis = 1000;
    bool _held = false;
    BSONObj _other;
};

// The lock the sharding catalog hands the routing code
// (CatalogFace::makeDistributedLock): a DistributedLock on configServers
// named name, with lockTimeoutMillis (0: the default) and perThread as in
// the DistributedLock constructor.
std::unique_ptr<DistributedLockFace> makeDistributedLockForCatalog(const ConnectionString& configServers,
                                                                   const std::string& name,
                                                                   unsigned long long lockTimeoutMillis,
                                                                   bool perThread);

// What the lock reads of the documents and replies of config servers,
// apart from the network: each refuses a field of the wrong type with a
// DBException (13111), never reads past a document.
namespace distlock_detail {
// "localTime" of a serverStatus reply, less half of delayMillis.
Date_t serverTimeFromStatus(const BSONObj& statusReply, long long delayMillis);
// The "ts" of a lock document as an object id.
OID lockIdOf(const BSONObj& lockDoc);
// checkStatus's verdict on the document found for name and holder process;
// scheduled tells whether a lock id is on the lazy-unlock list.
bool lockDocumentHeldBy(const BSONObj& lockDoc, const std::string& name, const std::string& process,
                        const std::function<bool(const OID&)>& scheduled, std::string* reason);

// What lock_try reads of a lock document whose state is above 0.
struct HeldLock {
    std::string name;
    std::string process;
    int state = 0;
    OID ts;
};
HeldLock heldLockOf(const BSONObj& lockDoc);
// What lock_try reads of the holder's ping document.
struct HolderPing {
    std::string process;
    Date_t ping;
};
HolderPing holderPingOf(const BSONObj& pingDoc);
// The "ts" of a lock document for a log line: the object id's text, else
// the element as found.
std::string lockIdText(const BSONObj& lockDoc);
// One reading of a server's clock: its time less the local time, in
// milliseconds.
long long skewOf(Date_t remote, Date_t local);
// The spread (largest less smallest) of the servers' average skews, where
// skews[s] holds server s's readings; 0 without servers, and a server
// without readings averages 0. Any readings at all give a spread: it
// saturates at the largest long long instead of overflowing.
long long averageSkewSpread(const std::vector<std::vector<long long>>& skews);
}  // namespace distlock_detail

}  // namespace telvo
