/*
 * Borrows a pooled connection in the constructor, puts the socket time-out on it, and ends the
 * loan in one of two ways: release under the borrowed host text, or deletion. Both ways null
 * _conn, the single mark of a held connection, so a second done does nothing, the accessors throw,
 * and the destructor has no work left.
 */
#include "telvo/client/scoped_connection.h"

#include "telvo/client/connpool.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

std::atomic<std::uint32_t> AScopedConnection::liveCount{0};

namespace {
const char kReturnedAlready[] = "connection was returned to the pool already";
}  // namespace

ScopedDbConnection::ScopedDbConnection(const std::string& host, double socketTimeout)
    : _host(host), _conn(globalConnectionPool().get(host, socketTimeout)), _socketTimeout(socketTimeout) {
    applySocketTimeout();
}

ScopedDbConnection::ScopedDbConnection(const ConnectionString& host, double socketTimeout)
    : _host(host.toString()),
      _conn(globalConnectionPool().get(host, socketTimeout)),
      _socketTimeout(socketTimeout) {
    applySocketTimeout();
}

ScopedDbConnection::~ScopedDbConnection() {
    if (!_conn)
        return;
    // The failure test comes first because a healthy connection still held here may be in the
    // middle of work its owner never finished.
    if (!_conn->isFailed()) {
        log() << "scoped connection to " << _conn->getServerAddress() << " not being returned to the pool";
        discard();
    } else if (_conn->getSockCreationMicroSec() == PoolForHost::kUnknownCreationTime) {
        discard();
    } else {
        // A failed connection with a known creation time goes through the pool, so that release
        // can purge the idle ones of the same host.
        done();
    }
}

DBClientBase* ScopedDbConnection::get() {
    uassert(13102, kReturnedAlready, _conn);
    return _conn;
}

DBClientBase& ScopedDbConnection::connection() {
    uassert(11004, kReturnedAlready, _conn);
    return *_conn;
}

DBClientBase* ScopedDbConnection::operator->() {
    uassert(11004, kReturnedAlready, _conn);
    return _conn;
}

DBClientBase& ScopedDbConnection::operator*() {
    uassert(11005, kReturnedAlready, _conn);
    return *_conn;
}

void ScopedDbConnection::done() {
    if (!_conn)
        return;
    globalConnectionPool().release(_host, _conn);
    _conn = nullptr;
}

void ScopedDbConnection::discard() {
    delete _conn;
    _conn = nullptr;
}

void ScopedDbConnection::clearGlobalPool() {
    globalConnectionPool().clear();
}

void ScopedDbConnection::applySocketTimeout() {
    if (!_conn)
        return;
    // Only a single-server connection takes the time-out here; the other
    // kinds keep the time-outs they were built with.
    if (_conn->type() != ConnectionString::MASTER)
        return;
    // The cast gives null for a client that reports MASTER but is of another class, and that
    // client is left as it is.
    if (auto* single = dynamic_cast<DBClientConnection*>(_conn))
        single->setSoTimeout(_socketTimeout);
}

}  // namespace telvo
