/*
 * Lends out client connections and keeps the returned ones idle for reuse. get first pops an idle
 * connection through takeIdle; on a miss it connects with no lock held, counts the newcomer in
 * registerNew and passes it through the hooks in handOut. release gives a connection to
 * PoolForHost::done, which keeps or destroys it, and a failed one can purge its key's idle stack.
 * _mutex guards the map and its stacks, while the hook list is walked without a lock and has its
 * own mutex for appends.
 */
#include "telvo/client/connpool.h"

#include <cstdio>
#include <utility>

#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

const int maxIdlePerHost = 50;

DBConnectionPool& globalConnectionPool() {
    // Never destroyed: the replica-set monitor's watcher and other detached
    // threads may still borrow from it while the process exits.
    static DBConnectionPool* const pool = new DBConnectionPool;
    return *pool;
}

void DBConnectionHook::onCreate(DBClientBase*) {}
void DBConnectionHook::onHandedOut(DBClientBase*) {}
void DBConnectionHook::onDestroy(DBClientBase*) {}

// A '/' ends a name just as the end of the string does. "rs0/a" and "rs0/b" both stop at index 3,
// so neither is less and they count as equal, while "rs0" stops before "rs01" does and sorts
// first.
bool hostNameLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    for (;; ++i) {
        const bool aStopped = i == a.size() || a[i] == '/';
        const bool bStopped = i == b.size() || b[i] == '/';
        if (aStopped)
            return !bStopped;
        if (bStopped)
            return false;
        // Comparing as signed char fixes the order whatever the platform's plain char is: byte
        // 0x80 is -128 and sorts before 'a', 97.
        const auto ac = static_cast<signed char>(a[i]);
        const auto bc = static_cast<signed char>(b[i]);
        if (ac != bc)
            return ac < bc;
    }
}

bool HostTimeoutKey::operator<(const HostTimeoutKey& other) const {
    if (hostNameLess(ident, other.ident))
        return true;
    if (hostNameLess(other.ident, ident))
        return false;
    // The idents tie here, so the time-out decides. Hence "rs0/a" and "rs0/b" at time-out 0 share
    // one map entry, which keeps the ident it was first made with.
    return timeout < other.timeout;
}

// ---- PoolForHost

PoolForHost::PoolForHost(const PoolForHost& other)
    : hostName(other.hostName),
      _created(other._created),
      _minValidCreationMicros(other._minValidCreationMicros),
      _type(other._type) {
    // The stack isn't carried over by the copy, so an entry that holds connections must not be
    // copied.
    verify(other._pool.size() == 0);
    verify(_created == 0);
}

PoolForHost::~PoolForHost() {
    clear();
}

DBClientBase* PoolForHost::get(DBConnectionPool* pool, double socketTimeout) {
    while (!_pool.empty()) {
        DBClientBase* conn = _pool.top();
        _pool.pop();
        if (conn->isStillConnected()) {
            // Idle connections are filed by time-out, so one whose time-out changed while idle no
            // longer fits its key.
            verify(conn->getSoTimeout() == socketTimeout);
            return conn;
        }
        pool->onDestroy(conn);
        delete conn;
    }
    return nullptr;
}

void PoolForHost::done(DBConnectionPool* pool, DBClientBase* conn) {
    // A failed connection may purge the others and then falls through to its own destruction. A
    // healthy one stays only if there is room and its socket isn't older than the minimum: with a
    // minimum of 100, a socket from 99 is destroyed and one from 100 kept. The unknown time is the
    // largest value and so passes.
    if (conn->isFailed()) {
        reportBadConnectionAt(conn->getSockCreationMicroSec());
    } else if (_pool.size() < static_cast<std::size_t>(maxIdlePerHost) &&
               conn->getSockCreationMicroSec() >= _minValidCreationMicros) {
        _pool.push(conn);
        return;
    }
    pool->onDestroy(conn);
    delete conn;
}

void PoolForHost::reportBadConnectionAt(std::uint64_t micros) {
    // Taking the unknown time, the largest 64-bit value, as the minimum would make done turn away
    // every connection with a known time. The minimum only rises, so a late report of an older
    // failure leaves newer idle connections alone.
    if (micros == kUnknownCreationTime || micros <= _minValidCreationMicros)
        return;
    _minValidCreationMicros = micros;
    log() << "Detected bad connection created at " << micros << " microSec, clearing pool for "
          << hostName << " of " << _pool.size() << " connections";
    clear();
}

void PoolForHost::clear() {
    while (!_pool.empty()) {
        delete _pool.top();
        _pool.pop();
    }
}

void PoolForHost::takeAll(std::vector<DBClientBase*>& out) {
    while (!_pool.empty()) {
        out.push_back(_pool.top());
        _pool.pop();
    }
}

void PoolForHost::takeStaleConnections(std::vector<DBClientBase*>& stale) {
    std::vector<DBClientBase*> all;
    takeAll(all);
    // takeAll yields the top first, so pushing the survivors back reverses them: 1, 2, 3 from the
    // bottom with 2 dead becomes 3, 1, and 1 is handed out next.
    for (DBClientBase* conn : all) {
        if (conn->isStillConnected())
            _pool.push(conn);
        else
            stale.push_back(conn);
    }
}

void PoolForHost::countCreated(DBClientBase* conn) {
    if (_created == 0)
        _type = conn->type();
    ++_created;
}

bool PoolForHost::isUsable(std::uint64_t sockCreationMicros) const {
    return sockCreationMicros == kUnknownCreationTime || sockCreationMicros > _minValidCreationMicros;
}

ConnectionString::ConnectionType PoolForHost::type() const {
    verify(_created);
    return _type;
}

// ---- DBConnectionPool

DBConnectionPool::DBConnectionPool() = default;

DBConnectionPool::~DBConnectionPool() {
    HookNode* node = _hooksHead.load(std::memory_order_acquire);
    while (node) {
        // Read before the node is deleted. The idle connections go afterwards, when _pools is
        // destroyed, without a hook call.
        HookNode* next = node->next.load(std::memory_order_acquire);
        delete node;
        node = next;
    }
}

PoolForHost& DBConnectionPool::entry(const std::string& ident, double socketTimeout) {
    return _pools[HostTimeoutKey{ident, socketTimeout}];
}

DBClientBase* DBConnectionPool::takeIdle(const std::string& ident, double socketTimeout) {
    verify(! inShutdown());  // spaced so that the failure line reads "! inShutdown()"
    mutex::Guard lk(_mutex);
    PoolForHost& p = entry(ident, socketTimeout);
    if (p.hostName.empty())
        p.hostName = ident;
    return p.get(this, socketTimeout);
}

DBClientBase* DBConnectionPool::registerNew(const std::string& ident, double socketTimeout,
                                            DBClientBase* conn) {
    {
        mutex::Guard lk(_mutex);
        PoolForHost& p = entry(ident, socketTimeout);
        if (p.hostName.empty())
            p.hostName = ident;
        // Counted before the hooks run, so the count includes a connection that a hook then
        // refuses.
        p.countCreated(conn);
    }
    return handOut(conn, true);
}

DBClientBase* DBConnectionPool::handOut(DBClientBase* conn, bool created) {
    try {
        if (created)
            onCreate(conn);
        onHandedOut(conn);
    } catch (const std::exception&) {
        // No caller has the pointer yet, so it must be deleted here. onDestroy isn't called for
        // it.
        delete conn;
        throw;
    }
    return conn;
}

DBClientBase* DBConnectionPool::get(const std::string& host, double socketTimeout) {
    // An idle hit skips parsing; the text is checked only when a new connection is needed.
    if (DBClientBase* idle = takeIdle(host, socketTimeout))
        return handOut(idle, false);

    std::string errmsg;
    const ConnectionString cs = ConnectionString::parse(host, errmsg);
    uassert(13071, "invalid hostname [" + host + "]" + errmsg, cs.isValid());

    DBClientBase* conn = cs.connect(errmsg, socketTimeout).release();
    if (!conn)
        throw SocketException(SocketException::CONNECT_ERROR, host, 11002, _name + " error: " + errmsg);
    return registerNew(host, socketTimeout, conn);
}

DBClientBase* DBConnectionPool::get(const ConnectionString& host, double socketTimeout) {
    // The key is the printed text, so a ConnectionString made from "db1" is filed as "db1:27017",
    // apart from connections asked for by the plain text "db1". release needs that printed text to
    // find the key again, or for a set a text with the same name before the slash.
    const std::string& ident = host.toString();
    if (DBClientBase* idle = takeIdle(ident, socketTimeout))
        return handOut(idle, false);

    std::string errmsg;
    DBClientBase* conn = host.connect(errmsg, socketTimeout).release();
    uassert(13328, _name + ": connect failed " + ident + " : " + errmsg, conn);
    return registerNew(ident, socketTimeout, conn);
}

void DBConnectionPool::release(const std::string& host, DBClientBase* conn) {
    mutex::Guard lk(_mutex);
    entry(host, conn->getSoTimeout()).done(this, conn);
}

bool DBConnectionPool::isConnectionUsable(const std::string& host, DBClientBase* conn) {
    if (!conn || conn->isFailed())
        return false;
    mutex::Guard lk(_mutex);
    return entry(host, conn->getSoTimeout()).isUsable(conn->getSockCreationMicroSec());
}

namespace {

// isMaster on an idle connection, never without a socket time-out: a
// single-server connection without one of its own gets the probe's for the
// call. True when the server answered; a DBException deletes conn.
bool probeIdleConnection(DBClientBase* conn) {
    auto* direct = dynamic_cast<DBClientConnection*>(conn);
    const bool borrowTimeout = direct && direct->getSoTimeout() == 0;
    if (borrowTimeout)
        direct->setSoTimeout(DBConnectionPool::kFlushProbeTimeoutSeconds);
    try {
        bool isMaster = false;
        conn->isMaster(isMaster);
    } catch (const DBException& e) {
        LOG(1) << "Exception thrown when checking pooled connection to " << conn->getServerAddress()
               << ": " << causedBy(e);
        delete conn;
        return false;
    } catch (...) {
        if (borrowTimeout)
            direct->setSoTimeout(0);
        throw;
    }
    // The borrowed time-out must be undone before conn goes back: flush files it under its old key
    // of 0, where PoolForHost::get verifies the time-out.
    if (borrowTimeout)
        direct->setSoTimeout(0);
    return true;
}

}  // namespace

void DBConnectionPool::flush() {
    struct Idle {
        HostTimeoutKey key;
        DBClientBase* conn;
    };
    std::vector<Idle> idle;
    {
        mutex::Guard lk(_mutex);
        for (auto& [key, p] : _pools) {
            std::vector<DBClientBase*> taken;
            p.takeAll(taken);
            for (DBClientBase* conn : taken)
                idle.push_back({key, conn});
        }
    }

    // The probes run without the mutex. Whatever was not probed when an
    // exception other than a DBException leaves goes back with the answered.
    std::vector<Idle> answered;
    // Shared by the probe loop and handBack. When a probe throws something other than a
    // DBException, next still points at that connection, so it is handed back along with those
    // after it. One deleted on a DBException is passed over and isn't in answered.
    std::size_t next = 0;
    auto handBack = [&] {
        mutex::Guard lk(_mutex);
        // done applies its usual rules again, since other threads may have filled the key or
        // reported a failure during the probes.
        for (const Idle& i : answered)
            entry(i.key.ident, i.key.timeout).done(this, i.conn);
        for (; next < idle.size(); ++next)
            entry(idle[next].key.ident, idle[next].key.timeout).done(this, idle[next].conn);
    };
    try {
        for (; next < idle.size(); ++next) {
            if (probeIdleConnection(idle[next].conn))
                answered.push_back(idle[next]);
        }
    } catch (...) {
        handBack();
        throw;
    }
    handBack();
}

void DBConnectionPool::clear() {
    mutex::Guard lk(_mutex);
    LOG(2) << "Removing connections on all pools owned by " << _name;
    for (auto& [key, p] : _pools)
        p.clear();
}

void DBConnectionPool::removeHost(const std::string& host) {
    mutex::Guard lk(_mutex);
    LOG(2) << "Removing connections from all pools for host: " << host;
    for (auto& [key, p] : _pools) {
        // Neither less means the same name up to the slash: "rs0" clears "rs0/a:1" but not
        // "rs01/a:1". Connections out with callers aren't touched.
        if (!hostNameLess(key.ident, host) && !hostNameLess(host, key.ident))
            p.clear();
    }
}

void DBConnectionPool::addHook(DBConnectionHook* hook) {
    auto* node = new HookNode{hook};
    mutex::Guard lk(_hooksAppendMutex);
    // A null tail means the list is empty, so the node goes in at the head. The release store
    // pairs with the walkers' acquire loads, so a walker that sees the node sees it complete.
    if (_hooksTail)
        _hooksTail->next.store(node, std::memory_order_release);
    else
        _hooksHead.store(node, std::memory_order_release);
    _hooksTail = node;
}

void DBConnectionPool::onCreate(DBClientBase* conn) {
    // next is read after the hook returns, so a hook appended while this one runs is still called.
    for (HookNode* n = _hooksHead.load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire))
        n->hook->onCreate(conn);
}

void DBConnectionPool::onHandedOut(DBClientBase* conn) {
    for (HookNode* n = _hooksHead.load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire))
        n->hook->onHandedOut(conn);
}

void DBConnectionPool::onDestroy(DBClientBase* conn) {
    for (HookNode* n = _hooksHead.load(std::memory_order_acquire); n;
         n = n->next.load(std::memory_order_acquire))
        n->hook->onDestroy(conn);
}

void DBConnectionPool::appendInfo(BSONObjBuilder& b) {
    int totalAvailable = 0;
    long long totalCreated = 0;
    std::map<ConnectionString::ConnectionType, long long> createdByType;
    {
        BSONObjBuilder hosts(b.subobjStart("hosts"));
        mutex::Guard lk(_mutex);
        for (const auto& [key, p] : _pools) {
            // takeIdle and release make entries too, without creating a connection. Those have no
            // type yet, and type() would fail its verify.
            if (p.numCreated() == 0)
                continue;
            char timeout[32];
            std::snprintf(timeout, sizeof(timeout), "%g", key.timeout);
            BSONObjBuilder host(hosts.subobjStart(key.ident + "::" + timeout));
            host.append("available", p.numAvailable());
            host.appendFittingNumber("created", p.numCreated());
            host.done();
            totalAvailable += p.numAvailable();
            totalCreated += p.numCreated();
            createdByType[p.type()] += p.numCreated();
        }
        hosts.done();
    }
    // No replica-set monitor reports to the pool: the sets' section is empty.
    b.append("replicaSets", BSONObj());
    {
        BSONObjBuilder byType(b.subobjStart("createdByType"));
        for (const auto& [type, created] : createdByType)
            byType.appendFittingNumber(ConnectionString::typeToString(type), created);
        byType.done();
    }
    b.append("totalAvailable", totalAvailable);
    b.appendFittingNumber("totalCreated", totalCreated);
}

void DBConnectionPool::doPeriodicWork() {
    std::vector<DBClientBase*> stale;
    {
        mutex::Guard lk(_mutex);
        for (auto& [key, p] : _pools)
            p.takeStaleConnections(stale);
    }
    for (DBClientBase* conn : stale) {
        // Separate try blocks, so a hook that throws neither keeps conn from being deleted nor
        // stops the rest of the list.
        try {
            onDestroy(conn);
        } catch (...) {
        }
        try {
            delete conn;
        } catch (...) {
        }
    }
}

}  // namespace telvo
