/*
 * Runs requests over one socket and tracks in _failed whether that socket can still be used.
 * Queries, calls and says first pass through checkConnection, which lets a good connection through
 * and otherwise throws or rebuilds the port with connectSocket and replays the cached
 * authentications. Transport failures set the flag, so the next use pays for the reconnection and
 * the failing request itself is not sent again here. A "not master" answer reaches the parent by
 * two ways: runCommand for command replies and checkResponse for reply documents.
 */
#include "telvo/client/dbclient_connection.h"

#include <cstring>
#include <utility>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

// Counts constructed objects, connected or not: the constructor adds one and the destructor takes
// it off.
std::atomic<int> DBClientConnection::_numConnections{0};  // NOLINT

namespace {

// The "$err" of a reply document: its first field when named so, else a
// later one (whose presence is a warning-level assertion).
BSONElement getErrField(const BSONObj& o) {
    // The first field is tested by name to avoid the search in the usual error reply. Without any
    // "$err" the result is an eoo element, so callers must test the type before reading it.
    BSONElement first = o.firstElement();
    if (std::strcmp(first.fieldName(), "$err") == 0)
        return first;
    BSONElement later = o.getField("$err");
    wassert(later.eoo());
    return later;
}

}  // namespace

DBClientConnection::DBClientConnection(bool autoReconnect, ReplicaSetParent* parent, double socketTimeout)
    : _parent(parent), _autoReconnect(autoReconnect), _socketTimeout(socketTimeout) {
    _numConnections.fetch_add(1);
}

DBClientConnection::~DBClientConnection() {
    _numConnections.fetch_sub(1);
}

// Precondition for all users: connectSocket has run at least once. Without a port the verify fails
// instead of a null pointer being followed.
MessagingPort& DBClientConnection::port() const {
    MessagingPort* p = _port.get();
    verify(p);
    return *p;
}

bool DBClientConnection::connect(const HostAndPort& server, std::string& errmsg) {
    // Stored before connecting, since checkConnection later reconnects to this same _server
    // without being given an address.
    _server = server;
    _serverString = _server.toString();
    return connectSocket(errmsg);
}

bool DBClientConnection::connect(const char* hostname, std::string& errmsg) {
    return connect(HostAndPort(hostname), errmsg);
}

// Shared by the first connect and by reconnections. Each attempt makes a new port, which drops the
// old one; a socket handed out by sharedSocket lives on with its holder.
bool DBClientConnection::connectSocket(std::string& errmsg) {
    _serverString = _server.toString();
    // Cleared so that toString, used in the error texts below, cannot show the address of an
    // earlier attempt.
    _serverAddrString.clear();
    _serverAddress = std::make_unique<SockAddr>(_server.host().c_str(), _server.port());
    _port = std::make_unique<MessagingPort>(_socketTimeout, _logLevel);
    // A new port starts without the tags given to addPortTags, so the remembered ones are put back
    // before the socket connects.
    _port->tag |= _portTags;

    if (_server.host().empty()) {
        errmsg = "couldn't connect to server " + toString() + ", host is empty";
        return false;
    }
    _serverAddrString = _serverAddress->getAddr();
    if (_serverAddrString == "0.0.0.0") {
        errmsg = "couldn't connect to server " + toString() + ", address resolved to 0.0.0.0";
        return false;
    }
    if (!_port->socket()->connect(*_serverAddress)) {
        // The text is built before _failed is set, because toString would otherwise add " failed"
        // to the server name.
        errmsg = "couldn't connect to server " + toString() + ", connection attempt failed";
        _failed = true;
        return false;
    }
    LOG(1) << "connected to server " << toString();
    return true;
}

void DBClientConnection::checkConnection() {
    if (!_failed)
        return;
    if (!_autoReconnect)
        throw SocketException(SocketException::FAILED_STATE, toString());

    // Sleeps on the calling thread before the attempt, so repeated use of a dead server is slowed
    // down instead of retried in a tight loop.
    _autoReconnectBackoff.nextSleep();
    LOG(_logLevel) << "trying reconnect to " << toString();
    std::string errmsg;
    // Cleared before the attempt so that requests made by replayAuthentication pass their own
    // checkConnection instead of starting another reconnection. A failed attempt sets it again
    // below.
    _failed = false;
    if (!connectSocket(errmsg)) {
        _failed = true;
        LOG(_logLevel) << "reconnect " << toString() << " failed " << errmsg;
        throw SocketException(SocketException::CONNECT_ERROR, toString());
    }
    LOG(_logLevel) << "reconnect " << toString() << " ok";
    // A new socket carries no login, so the cached ones are repeated before the caller's request
    // goes out.
    replayAuthentication();
}

void DBClientConnection::replayAuthentication() {
    // A refused entry leaves the cache while it is walked: walk a copy.
    const std::map<std::string, BSONObj> cached = _authCache;
    for (const auto& entry : cached) {
        try {
            authenticate(entry.second);
        } catch (const UserException& e) {
            // Only a refused login is tolerated, so that the other databases still get theirs. Any
            // other error ends the replay and reaches the caller whose request triggered the
            // reconnection.
            if (e.getCode() != ErrorCode::AuthenticationFailed)
                throw;
            LOG(_logLevel) << "reconnect: auth failed " << entry.second.getField("db").toString() << ' '
                           << entry.second.getField("user").toString() << ' ' << e.what();
        }
    }
}

void DBClientConnection::addPortTags(unsigned tags) {
    // Kept even when a port is open, because connectSocket applies them to each later port. Bits
    // are only added, never removed.
    _portTags |= tags;
    if (_port)
        _port->tag |= tags;
}

void DBClientConnection::setSoTimeout(double timeout) {
    // Kept in the object as well as set on the port, since connectSocket builds the next port with
    // this value.
    _socketTimeout = timeout;
    if (_port)
        _port->setSocketTimeout(timeout);
}

std::unique_ptr<DBClientCursor> DBClientConnection::query(const std::string& ns, Query query, int nToReturn,
                                                          int nToSkip, const BSONObj* fieldsToReturn,
                                                          int queryOptions, int batchSize) {
    checkConnection();
    return DBClientBase::query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize);
}

unsigned long long DBClientConnection::query(std::function<void(DBClientCursorBatchIterator&)> f,
                                             const std::string& ns, Query query,
                                             const BSONObj* fieldsToReturn, int queryOptions) {
    // Without exhaust support the base version does the work. With it, the server sends batch
    // after batch without being asked for each one.
    if (!(availableOptions() & QueryOption_Exhaust))
        return DBClientBase::query(std::move(f), ns, query, fieldsToReturn, queryOptions);

    // Of the caller's options only these two survive; any other bit is dropped before exhaust is
    // added.
    queryOptions &= (QueryOption_SlaveOk | QueryOption_NoCursorTimeout);
    queryOptions |= QueryOption_Exhaust;
    std::unique_ptr<DBClientCursor> c = this->query(ns, query, 0, 0, fieldsToReturn, queryOptions);
    uassert(13386, "socket error for mapping query", c.get() != nullptr);

    unsigned long long n = 0;
    try {
        for (;;) {
            // A batch is used up before the next is read, and cursor id 0 marks the last one. With
            // batches of 2 and 1 documents, f gets an iterator for the first, receiveExhaustBatch
            // fetches the second, f gets another, and the loop ends on id 0 with n = 3 if f read
            // them all. f has to consume documents, as it is called again while the batch still
            // holds some.
            if (!c->moreInCurrentBatch()) {
                if (c->getCursorId() == 0)
                    break;
                c->receiveExhaustBatch();
                continue;
            }
            DBClientCursorBatchIterator i(*c);
            f(i);
            n += i.n();
        }
    } catch (...) {
        // The rest of the stream is still on its way: the connection cannot
        // be used for another request.
        _failed = true;
        port().shutdown();
        throw;
    }
    return n;
}

bool DBClientConnection::runCommand(const std::string& dbname, const BSONObj& cmd, BSONObj& info,
                                    int options) {
    const bool ok = DBClientBase::runCommand(dbname, cmd, info, options);
    // The parent is told only after a refused command, while info still holds the reply. The
    // result is passed on unchanged, so the caller handles the refusal itself.
    if (!ok && _parent && isNotMasterErrorString(info.getField("errmsg")))
        _parent->isntMaster(*this);
    return ok;
}

void DBClientConnection::logout(const std::string& dbname, BSONObj& info) {
    // Erased before the command is sent: a reconnection on the way must not log in to dbname
    // again, and the entry stays gone even if the command throws.
    _authCache.erase(dbname);
    BSONObjBuilder logoutCommand;
    logoutCommand.append("logout", 1);
    runCommand(dbname, logoutCommand.obj(), info);
}

std::string DBClientConnection::toString() const {
    std::string text = _serverString;
    if (!_serverAddrString.empty())
        text += " (" + _serverAddrString + ")";
    if (_failed)
        text += " failed";
    return text;
}

void DBClientConnection::authenticate(const BSONObj& params) {
    // Without auto-reconnect nothing is ever replayed, so the parameters are not kept.
    if (!_autoReconnect) {
        DBClientBase::authenticate(params);
        return;
    }
    // Remembered only once the server has accepted it: a refused document
    // (which holds the password) is neither kept nor replayed.
    const std::string dbname = params.getField("db").str();
    try {
        DBClientBase::authenticate(params);
    } catch (...) {
        // Drops a document accepted earlier for the same database too, so a later reconnection
        // does not fall back to the older login.
        _authCache.erase(dbname);
        throw;
    }
    // One entry per database: a second login on the same one replaces the first. The owned copy
    // keeps the entry valid after the caller's buffer is gone.
    _authCache[dbname] = params.getOwned();
}

bool DBClientConnection::isStillConnected() {
    if (!_port)
        return true;
    return _port->socket()->isStillConnected();
}

void DBClientConnection::killCursor(long long cursorId) {
    Message m;
    assembleKillCursorsRequest({cursorId}, m);
    // Piggy-backing saves a send of its own but skips checkConnection; the direct say may
    // reconnect first or throw on a failed connection.
    if (killCursorsPiggyBack.load())
        sayPiggyBack(m);
    else
        say(m);
}

std::uint64_t DBClientConnection::getSockCreationMicroSec() const {
    if (!_port)
        return DBClientBase::getSockCreationMicroSec();
    return static_cast<std::uint64_t>(_port->socket()->getSockCreationMicroSec());
}

std::shared_ptr<Socket> DBClientConnection::sharedSocket() const {
    return _port ? _port->socket() : nullptr;
}

bool DBClientConnection::call(Message& toSend, Message& response, bool assertOk, std::string* actualServer) {
    (void)actualServer;
    // Stands outside the try because a failure here already leaves _failed set; the handlers below
    // are for the exchange itself.
    checkConnection();
    try {
        if (!port().call(toSend, response)) {
            // Set before the uassert, so the connection counts as failed whether the caller gets
            // exception 10278 or, with assertOk false, a plain false.
            _failed = true;
            uassert(10278, "dbclient error communicating with server: " + getServerAddress(), !assertOk);
            return false;
        }
    } catch (const SocketException&) {
        _failed = true;
        throw;
    } catch (const AssertionException&) {
        // A reply that answers another request: which reply belongs to which
        // request can no longer be told on this connection.
        _failed = true;
        throw;
    }
    return true;
}

void DBClientConnection::say(Message& toSend, bool isRetry, std::string* actualServer) {
    (void)isRetry;
    (void)actualServer;
    checkConnection();
    try {
        port().say(toSend);
    } catch (const SocketException&) {
        _failed = true;
        throw;
    }
}

// Needs an open port and makes no reconnection attempt, unlike say.
void DBClientConnection::sayPiggyBack(Message& toSend) {
    port().piggyBack(toSend);
}

// Does not go through checkConnection: a new socket could not deliver the answer to a request sent
// on the old one.
bool DBClientConnection::recv(Message& m) {
    if (!port().recv(m)) {
        _failed = true;
        return false;
    }
    return true;
}

void DBClientConnection::checkResponse(const char* data, int nReturned, bool* retry, std::string* targetHost) {
    // The outputs are filled before the early return, so callers get them even without a parent or
    // with an empty reply. This connection never asks for a retry.
    if (retry)
        *retry = false;
    if (targetHost)
        *targetHost = _serverString;
    if (!_parent || nReturned <= 0)
        return;
    verify(data);
    BSONObj first(data);
    uassert(ErrorCode::ProtocolError, "bad document in reply",
            validateBSON(data, static_cast<std::uint64_t>(first.objsize())).isOK());
    BSONElement err = getErrField(first);
    // The type test comes first because an absent "$err" arrives as eoo and has no string to
    // search.
    if (err.type() == String && err.str().find("not master") != std::string::npos)
        _parent->isntMaster(*this);
}

// False covers both a failed connect and a refused ping. The connection lives only for this call
// and is included in getNumConnections meanwhile.
bool pingServer(const std::string& host) {
    DBClientConnection conn(false, nullptr, 20);
    std::string errmsg;
    if (!conn.connect(HostAndPort(host), errmsg))
        return false;
    return conn.simpleCommand("admin", nullptr, "ping");
}

}  // namespace telvo
