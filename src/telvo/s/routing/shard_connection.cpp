/*
 * Hands each thread its connections to shards and keeps at most one idle per address between uses.
 * A ShardConnection asks its thread's ClientConnections for a connection, taken from the idle
 * place or from shardConnectionPool, versions it on the first get() and returns it through done(),
 * where it goes idle or back to the pool. A namespace new to the thread is checked on the shards
 * before the connection is handed out. Idle pointers change hands under the spin lock, and slow
 * work on them follows once it is let go.
 */
#include "telvo/s/routing/shard_connection.h"

#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connpool.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/thread_owned_slot.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/util/stacktrace.h"

namespace telvo {
namespace {

// Gives the slot below a type of its own, so that it shares no storage with another
// ThreadOwnedSlot.
struct ClientConnectionsSlotTag {};
using ClientConnectionsSlot = ThreadOwnedSlot<ClientConnections, ClientConnectionsSlotTag>;

// The "threads" array of the statistics is built in a buffer this large.
constexpr int kThreadsInfoBufferSize = 64 * 1024;

// The code a shard answers a command with when the request's version is stale.
constexpr int kStaleConfigReplyCode = 13388;

// What the shard side is told of every use of a connection to a shard:
// nothing needs it in this program. It is kept beside its one caller, below
// the shard side's area.
void noteShardConnectionUse(const std::string& addr) {
    (void)addr;
}

// Runs f for one connection being given up on a destructor's road, where no
// exception may leave: a failure is logged and the caller goes on with the
// next connection.
template <class F>
void logFailureOf(const char* what, const std::string& addr, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        warning() << "error while " << what << " connection to " << addr << causedBy(e);
    }
}

// A thread's shard connections are always released after each response; the
// parameter stays for the options and commands that still set it, and takes
// only true.
bool releaseConnectionsAfterResponse = true;

class DeprecatedRCARParameter final : public ExportedServerParameter<bool> {
public:
    // The two closing flags allow the parameter to be set both at startup and at runtime;
    // validate() then narrows what it takes.
    DeprecatedRCARParameter()
        : ExportedServerParameter<bool>(ServerParameterSet::getGlobal(), "releaseConnectionsAfterResponse",
                                        &releaseConnectionsAfterResponse, true, true) {}

    Status validate(const bool& potentialNewValue) override {
        // The tests compare this text in full, so a new wording has to be made there too.
        if (!potentialNewValue)
            return Status(ErrorCode::BadValue, "releaseConnectionAfterResponse is always true in v2.6 and above");
        return Status::OK();
    }
};

// Nothing refers to this object by name: its constructor is what makes the parameter findable in
// the global set.
DeprecatedRCARParameter deprecatedRCARParameter;

}  // namespace

DBConnectionPool& shardConnectionPool() {
    // The name is set inside the initializer, which runs once even when several threads arrive
    // together, so no caller sees the pool unnamed.
    static DBConnectionPool* const pool = [] {
        auto* p = new DBConnectionPool;
        p->setName("shardconnectionpool");
        return p;
    }();
    return *pool;
}

ActiveClientConnections& activeClientConnections() {
    // Left undestroyed because the destructor of a ClientConnections calls remove() here, possibly
    // late in the process's exit.
    static ActiveClientConnections* const registry = new ActiveClientConnections;
    return *registry;
}

// ---- ActiveClientConnections

void ActiveClientConnections::add(ClientConnections* cc) {
    mutex::Guard lk(_mutex);
    _clients.insert(cc);
}

void ActiveClientConnections::remove(ClientConnections* cc) {
    mutex::Guard lk(_mutex);
    _clients.erase(cc);
}

void ActiveClientConnections::appendInfo(BSONObjBuilder& b) {
    BSONArrayBuilder threads(kThreadsInfoBufferSize);
    {
        mutex::Guard lk(_mutex);
        // The mutex stays held for the whole walk: a thread that ends must pass through remove()
        // before its tables go, so each cc is alive while it is read. Each cc->appendInfo takes
        // that pool's spin lock inside this mutex.
        for (ClientConnections* cc : _clients) {
            BSONObjBuilder thread(threads.subobjStart());
            cc->appendInfo(thread);
            thread.done();
        }
    }
    b.appendArray("threads", threads.arr());
}

// ---- ClientConnections

ClientConnections::ClientConnections() {
    // Done in the body, when the lock and the tables are already built, because another thread's
    // statistics can reach this object from here on.
    activeClientConnections().add(this);
}

ClientConnections::~ClientConnections() {
    // Must come first: once remove() returns, no statistics walk can hold a pointer to this
    // object, and the tables can be taken apart.
    activeClientConnections().remove(this);
    releaseAll(true);
}

ClientConnections* ClientConnections::threadInstance() {
    ClientConnections* cc = ClientConnectionsSlot::get();
    if (!cc) {
        ClientConnectionsSlot::reset(std::make_unique<ClientConnections>());
        cc = ClientConnectionsSlot::get();
        verify(cc);
    }
    return cc;
}

// The pointer is used after the lock is let go. That holds because each entry lives in its own
// allocation and only the owning thread removes entries.
ClientConnections::HostEntry* ClientConnections::getHostEntry(const std::string& addr) {
    std::lock_guard<SpinLock> lk(_lock);
    std::unique_ptr<HostEntry>& entry = _hosts[addr];
    if (!entry)
        entry = std::make_unique<HostEntry>();
    return entry.get();
}

void ClientConnections::checkNamespace(const std::string& ns) {
    {
        std::lock_guard<SpinLock> lk(_lock);
        // The namespace is marked as seen before its check runs, so a shard that fails the check
        // is not asked again on the next use, only after forgetNamespace. An empty namespace is
        // neither checked nor recorded.
        if (ns.empty() || !_seenNS.insert(ns).second)
            return;
    }
    checkVersions(ns);
}

void ClientConnections::checkVersions(const std::string& ns) {
    std::vector<Shard> all;
    Shard::getAllShards(all);

    // Lives until the function returns, so it covers the making of connections as well as the
    // checks.
    LastError::Disabled lastErrorOff(lastError.get(false));
    for (const Shard& shard : all) {
        try {
            const std::string& addr = shard.getConnString();
            HostEntry* const entry = getHostEntry(addr);
            DBClientBase* conn;
            {
                std::lock_guard<SpinLock> lk(_lock);
                // The idle connection is only borrowed: it stays in the entry during the check,
                // and a get() that follows finds it there.
                conn = entry->avail;
            }
            if (!conn) {
                conn = shardConnectionPool().get(addr, 0);
                std::lock_guard<SpinLock> lk(_lock);
                // Stored before the check, so the entry owns the connection even if the check
                // throws. For a new namespace and address, created becomes 1 here, and get() then
                // takes this connection without counting another.
                entry->avail = conn;
                ++entry->created;
            }
            // The result is not used; false and 1 are the authoritative flag and the try number.
            versionManager().checkShardVersionCB(conn, ns, false, 1);
        } catch (const DBException& e) {
            warning() << "problem while initially checking shard versions on" << " " << shard.getName()
                      << causedBy(e);
        }
    }
}

DBClientBase* ClientConnections::get(const std::string& addr, const std::string& ns) {
    // Has to precede the look at the entry, since the check may fill it with the very connection
    // handed out below.
    checkNamespace(ns);

    HostEntry* const entry = getHostEntry(addr);
    DBClientBase* idle;
    {
        std::lock_guard<SpinLock> lk(_lock);
        idle = entry->avail;
        // Emptied in the same locked step as the read, so the connection has one owner: from here
        // on this function, then the caller.
        entry->avail = nullptr;
    }
    if (idle) {
        try {
            shardConnectionPool().onHandedOut(idle);
        } catch (...) {
            // The entry no longer holds the connection, so a hook that throws would leave it
            // without an owner.
            delete idle;
            throw;
        }
        return idle;
    }

    DBClientBase* const conn = shardConnectionPool().get(addr, 0);
    std::lock_guard<SpinLock> lk(_lock);
    // Counts what the thread took from the shared pool, whether the pool made it or reused one. A
    // thread that releases a connection and takes the same one again shows created 2, while the
    // pool made 1.
    ++entry->created;
    return conn;
}

void ClientConnections::done(const std::string& addr, DBClientBase* conn) {
    HostEntry* const entry = getHostEntry(addr);
    // Asked before locking, because the spin lock may not be held across a call into the pool.
    const bool good = shardConnectionPool().isConnectionUsable(addr, conn);

    // A bad connection coming back while another is idle says that the host
    // may have failed: the idle one goes too.
    std::unique_ptr<DBClientBase> staleIdle;
    bool additional;
    {
        std::lock_guard<SpinLock> lk(_lock);
        // Four cases follow. None idle and good: kept. None idle and bad: passed to the pool. One
        // idle and good: the newcomer goes to the pool with a warning. One idle and bad: the idle
        // one is deleted and the newcomer goes to the pool, also with a warning.
        additional = entry->avail != nullptr;
        if (additional && !good) {
            staleIdle.reset(entry->avail);
            entry->avail = nullptr;
        } else if (!additional && good) {
            entry->avail = conn;
            return;
        }
    }
    if (additional) {
        warning() << "Detected additional sharded connection in the thread local pool for " << addr;
        if (traceExceptions.load())
            printStackTrace(log().stream());
    }
    // The idle connection is closed here, outside the lock, and before the pool hears of the bad
    // one.
    staleIdle.reset();
    shardConnectionPool().release(addr, conn);
}

void ClientConnections::releaseAll(bool fromDestructor) {
    std::vector<std::pair<std::string, DBClientBase*>> idle;
    {
        std::lock_guard<SpinLock> lk(_lock);
        for (auto& [addr, ss] : _hosts) {
            // A failed verify throws, which a destructor must not do, so there an empty entry is
            // passed over instead.
            if (!fromDestructor)
                verify(ss);
            if (ss && ss->avail) {
                idle.emplace_back(addr, ss->avail);
                // Ownership moves to the local list, which leaves the entry and its created count
                // in place for the statistics.
                ss->avail = nullptr;
            }
        }
        if (fromDestructor)
            _hosts.clear();
    }

    for (const auto& addrAndConn : idle) {
        const std::string& addr = addrAndConn.first;
        DBClientBase* const raw = addrAndConn.second;
        if (inShutdown()) {
            // Owns the connection before the reset is tried, so it is closed even when the reset
            // throws.
            std::unique_ptr<DBClientBase> conn(raw);
            auto reset = [&conn] {
                if (versionManager().isVersionableCB(conn.get()))
                    versionManager().resetShardVersionCB(conn.get());
            };
            if (fromDestructor)
                logFailureOf("resetting", addr, reset);
            else
                reset();
        } else if (fromDestructor) {
            logFailureOf("releasing", addr, [&] { shardConnectionPool().release(addr, raw); });
        } else {
            shardConnectionPool().release(addr, raw);
        }
    }
}

void ClientConnections::sync() {
    std::vector<DBClientBase*> idle;
    {
        std::lock_guard<SpinLock> lk(_lock);
        for (const auto& [addr, entry] : _hosts)
            if (entry->avail)
                idle.push_back(entry->avail);
    }
    // The entries still own these connections. The copied pointers stay good without the lock
    // because only this thread takes connections out of its entries.
    for (DBClientBase* conn : idle)
        conn->getLastError("admin");
}

void ClientConnections::forgetNamespace(const std::string& ns) {
    std::lock_guard<SpinLock> lk(_lock);
    _seenNS.erase(ns);
}

void ClientConnections::clearPool() {
    std::map<std::string, std::unique_ptr<HostEntry>> hosts;
    {
        std::lock_guard<SpinLock> lk(_lock);
        // The table is emptied in one step, so the statistics see either the old hosts or none,
        // and the deletes run without the lock.
        hosts.swap(_hosts);
    }
    for (auto& [addr, entry] : hosts)
        delete entry->avail;
}

void ClientConnections::appendInfo(BSONObjBuilder& b) {
    std::lock_guard<SpinLock> lk(_lock);
    {
        BSONArrayBuilder hosts(b.subarrayStart("hosts"));
        for (const auto& [addr, entry] : _hosts) {
            // Writes straight into the enclosing array's buffer, so done() has to close each
            // document before the next begins.
            BSONObjBuilder host(hosts.subobjStart());
            host.append("host", addr);
            host.append("created", entry->created);
            host.append("avail", entry->avail != nullptr);
            host.done();
        }
        hosts.done();
    }
    {
        BSONArrayBuilder seen(b.subarrayStart("seenNS"));
        for (const std::string& ns : _seenNS)
            seen.append(ns);
        seen.done();
    }
}

// ---- ShardConnection

ShardConnection::ShardConnection(const Shard& shard, const std::string& ns, ChunkManagerPtr manager)
    : _addr(shard.getConnString()), _ns(ns), _manager(std::move(manager)) {
    init();
}

// The pointer is dereferenced at once, so it must not be null.
ShardConnection::ShardConnection(const Shard* shard, const std::string& ns, ChunkManagerPtr manager)
    : ShardConnection(*shard, ns, std::move(manager)) {}

ShardConnection::ShardConnection(const std::string& addr, const std::string& ns, ChunkManagerPtr manager)
    : _addr(addr), _ns(ns), _manager(std::move(manager)) {
    init();
}

void ShardConnection::init() {
    verify(_addr.size());
    _conn = ClientConnections::threadInstance()->get(_addr, _ns);
    // Versioning waits for the first get(), which leaves room for donotCheckVersion() or
    // getRawConn() before it.
    _finishedInit = false;
    noteShardConnectionUse(_addr);
}

void ShardConnection::finishInit() {
    if (_finishedInit)
        return;
    // Set before the version manager is called with this object, so a call back into get() returns
    // the connection instead of starting the set-up again.
    _finishedInit = true;

    if (!_ns.empty() && versionManager().isVersionableCB(_conn)) {
        if (_manager)
            verify(_manager->getns() == _ns);
        _setVersion = versionManager().checkShardVersionCB(this, false, 1);
        return;
    }
    // A manager for no namespace is a caller's fault. One for a connection
    // that takes no versions has nothing to version and is ignored.
    if (_ns.empty())
        verify(! _manager);  // spaced so that the failure line reads "! _manager"
    _setVersion = false;
}

DBClientBase* ShardConnection::get() {
    finishInit();
    verify(_conn);
    return _conn;
}

DBClientBase& ShardConnection::conn() {
    return *get();
}

bool ShardConnection::setVersion() {
    finishInit();
    return _setVersion;
}

void ShardConnection::done() {
    if (_conn) {
        ClientConnections::threadInstance()->done(_addr, _conn);
        _conn = nullptr;
        // Makes a later get() skip the version set-up and stop at its verify of the connection. A
        // second done() does nothing.
        _finishedInit = true;
    }
}

void ShardConnection::kill() {
    if (!_conn)
        return;
    // Ownership leaves the handle before the reset. If the reset throws, the connection is still
    // closed and the destructor finds nothing left to give up.
    std::unique_ptr<DBClientBase> conn(_conn);
    _conn = nullptr;
    _finishedInit = true;
    if (versionManager().isVersionableCB(conn.get()))
        versionManager().resetShardVersionCB(conn.get());
    // A failed connection goes through the thread's done() rather than being deleted, so that an
    // idle one to the same address can be dropped with it.
    if (conn->isFailed())
        ClientConnections::threadInstance()->done(_addr, conn.release());
}

ShardConnection::~ShardConnection() {
    if (_conn) {
        logFailureOf("giving up", _addr, [this] {
            if (_conn->isFailed()) {
                // Both roads bring a failed connection to the thread's done(); kill() also resets
                // a versionable one on the way.
                if (_conn->getSockCreationMicroSec() == PoolForHost::kUnknownCreationTime)
                    kill();
                else
                    done();
            } else {
                log() << "sharded connection to " << _conn->getServerAddress() << " not being returned to the pool";
                kill();
            }
        });
    }
}

bool ShardConnection::runCommand(const std::string& db, const BSONObj& cmd, BSONObj& res) {
    verify(_conn);
    if (_conn->runCommand(db, cmd, res))
        return true;
    if (res.getField("code").numberInt() == kStaleConfigReplyCode) {
        // Given back before the throw, so the destructor has nothing to close or log as the
        // exception unwinds. A reply with code 13388 ends here, while one with code 2 returns
        // false and leaves the connection with the handle.
        done();
        throw RecvStaleConfigException(res.getField("errmsg").str(), res);
    }
    return false;
}

void ShardConnection::sync() {
    ClientConnections::threadInstance()->sync();
}

void ShardConnection::releaseThreadConnections() {
    ClientConnections::threadInstance()->releaseAll();
}

void ShardConnection::clearPools() {
    // Empties the shared pool, then the calling thread's own table; what other threads hold idle
    // stays in their tables.
    shardConnectionPool().clear();
    ClientConnections::threadInstance()->clearPool();
}

void ShardConnection::forgetNamespace(const std::string& ns) {
    ClientConnections::threadInstance()->forgetNamespace(ns);
}

void ShardConnection::checkThreadVersions(const std::string& ns) {
    // Goes past the record of seen namespaces, so the shards are checked on each call.
    ClientConnections::threadInstance()->checkVersions(ns);
}

}  // namespace telvo
