// DBConnectionPool: open client connections kept for reuse, grouped per key
// (the host text or connection-string text a connection was asked for, and
// its socket time-out). A caller takes a connection with get, uses it, and
// hands it back with release; the pool keeps it idle (last handed back is
// handed out first, at most maxIdlePerHost per key) or destroys it. A
// connection handed back failed purges the idle connections of its key and
// makes the pool refuse those whose sockets are older; a periodic cleaner
// drops idle connections that are no longer connected; flush probes every
// idle connection with isMaster.
//
// Ownership: a connection belongs to the caller between get and release and
// to the pool while idle; a caller that never hands one back deletes it.
// Hooks are not owned and must outlive the pool.
//
// Thread-safety: every operation may be called from any thread. One mutex
// guards the map of keys; connecting, the onCreate/onHandedOut hooks, the
// cleaner's deletes and flush's isMaster probes run outside it, so a slow or
// hung server holds up only the caller talking to it. The hook list may be
// appended to while other threads walk it; a walk in progress also reaches
// the hooks appended before it gets to the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/background.h"

namespace telvo {

class DBClientBase;
class DBConnectionPool;

// What other subsystems do when the pool creates, hands out or destroys a
// connection. The base does nothing.
class DBConnectionHook {
public:
    virtual ~DBConnectionHook() = default;
    // Once for each connection the pool has just connected, before it is
    // handed out; outside the pool mutex.
    virtual void onCreate(DBClientBase* conn);
    // Every time get hands a connection out; outside the pool mutex.
    virtual void onHandedOut(DBClientBase* conn);
    // Before the pool deletes a connection it rejects.
    virtual void onDestroy(DBClientBase* conn);
};

// The most idle connections one key keeps.
extern const int maxIdlePerHost;

// Host texts compared up to their end or their first '/', so every
// connection string of one replica set compares equal.
bool hostNameLess(const std::string& a, const std::string& b);

// The key of a pool's map: ident and socket time-out in seconds (0: none).
struct HostTimeoutKey {
    std::string ident;
    double timeout = 0;

    bool operator<(const HostTimeoutKey& other) const;
};

// The idle connections of one key. Used only by DBConnectionPool, under its
// mutex (destruction apart); owns its idle connections.
class PoolForHost {
public:
    // Socket-creation time meaning unknown.
    static constexpr std::uint64_t kUnknownCreationTime = ~std::uint64_t(0);

    PoolForHost() = default;
    // Copies only an empty entry (verify).
    PoolForHost(const PoolForHost& other);
    PoolForHost& operator=(const PoolForHost&) = delete;
    ~PoolForHost();

    // The most recently handed back connection that is still connected, or
    // null; dead ones met on the way are destroyed (onDestroy, delete).
    DBClientBase* get(DBConnectionPool* pool, double socketTimeout);
    // Keeps conn idle or destroys it (see the class comment of the pool).
    void done(DBConnectionPool* pool, DBClientBase* conn);
    // Raises the minimum valid creation time to micros and purges the idle
    // connections, when micros is known and newer than the current minimum.
    void reportBadConnectionAt(std::uint64_t micros);
    // Deletes every idle connection without hooks.
    void clear();
    // Moves every idle connection out, most recently handed back first.
    void takeAll(std::vector<DBClientBase*>& out);
    // Moves the idle connections that are no longer connected to stale.
    void takeStaleConnections(std::vector<DBClientBase*>& stale);
    // Counts a new connection; the first one sets the entry's type.
    void countCreated(DBClientBase* conn);

    bool isUsable(std::uint64_t sockCreationMicros) const;
    int numAvailable() const {
        return static_cast<int>(_pool.size());
    }
    long long numCreated() const {
        return _created;
    }
    // The type of the first connection counted (verify that one was).
    ConnectionString::ConnectionType type() const;

    // The ident of the key, recorded when first taken or created through it.
    std::string hostName;

private:
    std::stack<DBClientBase*, std::vector<DBClientBase*>> _pool;
    long long _created = 0;
    std::uint64_t _minValidCreationMicros = 0;
    ConnectionString::ConnectionType _type = ConnectionString::INVALID;
};

class DBConnectionPool : public PeriodicTask {
public:
    // The longest an isMaster probe of flush waits on a connection that has
    // no socket time-out of its own.
    static constexpr double kFlushProbeTimeoutSeconds = 10;

    DBConnectionPool();
    ~DBConnectionPool() override;

    // Never null. Fails verify "! inShutdown()" once shutdown has begun,
    // UserException 13071 on a host text that does not parse, and
    // SocketException CONNECT_ERROR (11002) when connecting fails.
    DBClientBase* get(const std::string& host, double socketTimeout = 0);
    // The same keyed by the string's text; a failed connect is
    // UserException 13328.
    DBClientBase* get(const ConnectionString& host, double socketTimeout = 0);

    // Hands conn back; it is filed under its current socket time-out.
    void release(const std::string& host, DBClientBase* conn);
    // Whether conn is neither failed nor as old as the last failure of its key.
    bool isConnectionUsable(const std::string& host, DBClientBase* conn);

    // Probes every idle connection with isMaster outside the mutex, with a
    // socket time-out (the connection's own, else kFlushProbeTimeoutSeconds);
    // a connection whose probe throws a DBException is deleted, the others
    // are handed back as by release.
    void flush();
    void clear();
    // Clears the keys whose ident names host, at every time-out.
    void removeHost(const std::string& host);

    // Appended at the end; never removed.
    void addHook(DBConnectionHook* hook);
    // Runs every hook's onHandedOut on conn, for a holder that hands out a
    // connection it kept aside from the pool; a hook's exception propagates.
    void onHandedOut(DBClientBase* conn);

    // "hosts", "replicaSets", "createdByType", "totalAvailable", "totalCreated".
    void appendInfo(BSONObjBuilder& b);

    const std::string& getName() const {
        return _name;
    }
    void setName(const std::string& name) {
        _name = name;
    }

    // The cleaner: destroys idle connections that are no longer connected.
    void doPeriodicWork() override;
    std::string getTaskName() const override {
        return "DBConnectionPool-cleaner";
    }

private:
    friend class PoolForHost;

    // One hook in the list. Walkers follow next without a lock; appends
    // publish a node with a release store once it is complete.
    struct HookNode {
        DBConnectionHook* hook;
        std::atomic<HookNode*> next{nullptr};
    };

    DBClientBase* takeIdle(const std::string& ident, double socketTimeout);
    DBClientBase* registerNew(const std::string& ident, double socketTimeout, DBClientBase* conn);
    // The entry of a key, created on first use; the mutex is held.
    PoolForHost& entry(const std::string& ident, double socketTimeout);

    void onCreate(DBClientBase* conn);
    void onDestroy(DBClientBase* conn);
    // Calls the hooks' onHandedOut, or onCreate then onHandedOut; a hook's
    // std::exception deletes conn and propagates.
    DBClientBase* handOut(DBClientBase* conn, bool created);

    mutex _mutex{"DBConnectionPool"};
    std::string _name = "dbconnectionpool";
    std::map<HostTimeoutKey, PoolForHost> _pools;

    mutex _hooksAppendMutex{"DBConnectionPool hooks"};
    std::atomic<HookNode*> _hooksHead{nullptr};
    HookNode* _hooksTail = nullptr;  // guarded by _hooksAppendMutex
};

// The process-wide pool that scoped connections borrow from, constructed on
// first use (so that a program that never uses it registers no cleaner) and
// never destroyed, since threads that outlive main may still borrow from it.
DBConnectionPool& globalConnectionPool();

}  // namespace telvo
