/*
 * Lends out one connection per host text, kept in entries that live for the whole process. A
 * ScopedConn finds or creates the entry under mapMutex, then holds the entry's own mutex until it
 * is destroyed, so conn, setTimeout and reconnect touch the entry without further locking. A
 * failed connect leaves the entry marked unconnected, and the next ScopedConn for that host tries
 * again.
 */
#include "telvo/db/repl/health.h"

#include <map>
#include <mutex>

#include "telvo/client/dbclient_connection.h"
#include "telvo/db/repl/rs.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

struct ScopedConn::ConnectionInfo {
    std::mutex mutex;
    std::unique_ptr<DBClientConnection> connection{std::make_unique<DBClientConnection>(true)};
    bool connected = false;
    int timeoutSecs = 10;
};

namespace {

std::mutex mapMutex;  // "ScopedConn::mapMutex"
// Entries are never removed.
std::map<std::string, ScopedConn::ConnectionInfo*>& connectionInfos() {
    static auto* infos = new std::map<std::string, ScopedConn::ConnectionInfo*>();
    return *infos;
}

}  // namespace

ScopedConn::ScopedConn(const std::string& hostText) : _hostText(hostText) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lk(mapMutex);
        ConnectionInfo*& info = connectionInfos()[hostText];
        if (!info) {
            info = new ConnectionInfo();
            // Locked while mapMutex is still held, so no other thread can find the new entry and
            // lock it first. An existing entry is locked after mapMutex is released, so waiting
            // for one busy host does not block lookups of others.
            info->mutex.lock();
            first = true;
        }
        _info = info;
    }
    if (!first)
        _info->mutex.lock();
    if (!_info->connected)
        connect();
}

ScopedConn::~ScopedConn() {
    _info->mutex.unlock();
}

DBClientConnection* ScopedConn::conn() {
    return _info->connection.get();
}

void ScopedConn::setTimeout(int seconds) {
    _info->timeoutSecs = seconds;
    _info->connection->setSoTimeout(seconds);
}

void ScopedConn::reconnect() {
    _info->connection = std::make_unique<DBClientConnection>(true);
    _info->connection->setSoTimeout(_info->timeoutSecs);
    // connect only ever sets this to true, so it is cleared first for a failure to show.
    _info->connected = false;
    connect();
}

bool ScopedConn::connect() {
    std::string errmsg;
    if (!_info->connection->connect(HostAndPort(_hostText), errmsg))
        return false;
    _info->connected = true;
    return true;
}

bool requestHeartbeat(const std::string&, const std::string&, const std::string&, BSONObj&, int, bool) {
    return false;
}

void ReplSetImpl::startHealthTaskFor(Member*) {}

void ReplSetImpl::endOldHealthTasks() {}

void ReplSetImpl::startThreads() {}

}  // namespace telvo
