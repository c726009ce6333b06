// Per-thread connections from the router to shards.
//
// shardConnectionPool is the pool that connections to shards come from,
// beside the global pool. Every thread that talks to shards owns one
// ClientConnections: for each shard address at most one idle connection
// the thread handed back, the count of connections it made, and the
// namespaces whose shard versions it has checked. The first time a thread
// uses a namespace it makes sure it holds a connection to every registered
// shard and lets the version manager check each for that namespace.
//
// ShardConnection is the scoped handle through which cluster code uses one
// such connection for one namespace: it takes the thread's idle connection
// (or a new one), versions it lazily on first use, and gives it back to
// the thread on done. One destroyed while still holding a healthy
// connection logs that and closes it.
//
// ActiveClientConnections registers every live ClientConnections for the
// statistics of "shardConnPoolStats".
//
// Thread-safety: a ClientConnections is used by its own thread; the
// statistics command reads it from another, so every read and change of its
// tables happens under its spin lock, which is never held across a network
// call or a call into the pool. Lock order: the registry's mutex
// "ActiveClientConnections", then a pool's spin lock. A ShardConnection is
// used by the thread that made it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

class BSONObjBuilder;
class ChunkManager;
class DBClientBase;
class DBConnectionPool;
class Shard;

// The pool of connections to shards, made on first use and never destroyed,
// so that threads that end during the process's exit still find it.
DBConnectionPool& shardConnectionPool();

class ClientConnections {
public:
    ClientConnections();
    // Unregisters the pool, then gives its idle connections back (deletes
    // them during shutdown). A failure there is logged; it never leaves.
    ~ClientConnections();
    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // The calling thread's pool, made and registered on its first call and
    // destroyed when the thread ends.
    static ClientConnections* threadInstance();

    // A connection to addr owned by the caller: the idle one (through the
    // pool's hand-out hooks) or a new one from shardConnectionPool. ns,
    // unless empty, has its versions checked first, once per thread.
    DBClientBase* get(const std::string& addr, const std::string& ns);
    // Takes conn back: kept idle when it is good and none is idle for addr,
    // else given to shardConnectionPool.
    void done(const std::string& addr, DBClientBase* conn);
    // Gives every idle connection back to shardConnectionPool, or deletes
    // it during shutdown; fromDestructor also frees the entries.
    void releaseAll(bool fromDestructor = false);
    // Asks each idle connection for its last error; the answers are unused.
    void sync();
    // Makes sure of a connection to every registered shard and lets the
    // version manager check each for ns. A shard that fails is logged and
    // skipped; the thread's last-error record is not touched.
    void checkVersions(const std::string& ns);
    // The next use of ns checks its versions again.
    void forgetNamespace(const std::string& ns);
    // Deletes every idle connection and every entry.
    void clearPool();
    // "hosts": [{host, created, avail}, ...] in address order, "seenNS".
    void appendInfo(BSONObjBuilder& b);

private:
    struct HostEntry {
        long long created = 0;
        DBClientBase* avail = nullptr;  // owned
    };

    // The entry of addr, made when absent; entries stay put until
    // clearPool or the destructor.
    HostEntry* getHostEntry(const std::string& addr);
    void checkNamespace(const std::string& ns);

    SpinLock _lock;
    std::map<std::string, std::unique_ptr<HostEntry>> _hosts;
    std::set<std::string> _seenNS;
};

class ActiveClientConnections {
public:
    void add(ClientConnections* cc);
    void remove(ClientConnections* cc);
    // "threads": one document per registered pool.
    void appendInfo(BSONObjBuilder& b);

private:
    mutex _mutex{"ActiveClientConnections"};
    std::set<ClientConnections*> _clients;
};

// The registry, made on first use and never destroyed.
ActiveClientConnections& activeClientConnections();

class ShardConnection : public AScopedConnection {
public:
    using ChunkManagerPtr = std::shared_ptr<const ChunkManager>;

    // A connection to the shard's address (verify "_addr.size()" when it
    // has none) for ns; the pool's failure to connect propagates.
    ShardConnection(const Shard& shard, const std::string& ns, ChunkManagerPtr manager = nullptr);
    ShardConnection(const Shard* shard, const std::string& ns, ChunkManagerPtr manager = nullptr);
    ShardConnection(const std::string& addr, const std::string& ns, ChunkManagerPtr manager = nullptr);
    ~ShardConnection() override;

    // The connection, versioned on the first call; verify "_conn" after
    // done or kill.
    DBClientBase* get() override;
    DBClientBase& conn();
    // Whether the version manager set a version on the connection.
    bool setVersion();
    // The connection without running the deferred version set-up; null
    // after done or kill.
    DBClientBase* getRawConn() const {
        return _conn;
    }
    // Ends the deferred set-up without versioning the connection.
    void donotCheckVersion() {
        _setVersion = false;
        _finishedInit = true;
    }

    // Gives the connection back to the thread.
    void done() override;
    // Resets a versionable connection and deletes it (a failed one goes to
    // the pool as bad).
    void kill();

    std::string getHost() const override {
        return _addr;
    }
    bool ok() override {
        return _conn != nullptr;
    }
    const std::string& getNS() const {
        return _ns;
    }
    const ChunkManagerPtr& getManager() const {
        return _manager;
    }

    // Runs cmd on db without versioning the connection. A refusal coded
    // 13388 gives the connection back and throws RecvStaleConfigException
    // with the reply's "errmsg"; any other refusal is false.
    bool runCommand(const std::string& db, const BSONObj& cmd, BSONObj& res);

    // The operations of the calling thread's pool.
    static void sync();
    static void releaseThreadConnections();
    static void clearPools();
    static void forgetNamespace(const std::string& ns);
    static void checkThreadVersions(const std::string& ns);

private:
    void init();
    void finishInit();

    bool _finishedInit = false;
    std::string _addr;
    std::string _ns;
    ChunkManagerPtr _manager;
    DBClientBase* _conn = nullptr;
    bool _setVersion = false;
};

}  // namespace telvo
