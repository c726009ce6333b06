// DBClientConnection: the client of one server over one TCP connection (a
// messaging port). It connects, and after a failure either refuses every
// further use (SocketException FAILED_STATE, 9001) or, with auto-reconnect,
// reconnects once per use, pacing the attempts with a back-off and
// authenticating again with the parameter documents it remembers. It tells a
// parent replica-set client when its server answers "not master".
//
// The authentication cache holds, per database, the parameter document of
// the last authentication that succeeded on it; a failed authentication
// leaves no entry behind (and removes an earlier one for that database), and
// neither the documents nor anything derived from them are ever logged.
//
// A connection is used by one thread at a time and holds no lock; the count
// of live connections is atomic. Reconnect sleeps on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/util/backoff.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class DBClientConnection;
class MessagingPort;
class SockAddr;
class Socket;

// What a member connection tells the replica-set client that owns it.
class ReplicaSetParent {
public:
    virtual ~ReplicaSetParent() = default;
    // The server of member, one of the owner's connections, answered "not
    // master"; called from inside member's own operation.
    virtual void isntMaster(const DBClientConnection& member) = 0;
};

class DBClientConnection : public DBClientBase {
public:
    // socketTimeout in seconds, 0 for none; parent may be null.
    explicit DBClientConnection(bool autoReconnect = false, ReplicaSetParent* parent = nullptr,
                                double socketTimeout = 0);
    ~DBClientConnection() override;

    // Connects to server (27017 when it names no port): false with errmsg
    // "couldn't connect to server <toString()>, " and the reason.
    virtual bool connect(const HostAndPort& server, std::string& errmsg);
    // Parses hostname as a host address (a malformed text throws as the
    // parser does), then connects.
    bool connect(const char* hostname, std::string& errmsg);

    // Stores the time-out (seconds, 0 for none) and applies it to the port.
    void setSoTimeout(double timeout);
    // Sets bits on the tag of the port, and of every port a reconnection
    // opens (MessagingPort::tag).
    void addPortTags(unsigned tags);
    void setParent(ReplicaSetParent* parent) {
        _parent = parent;
    }

    using DBClientBase::query;
    // checkConnection, then the base query.
    std::unique_ptr<DBClientCursor> query(const std::string& ns, Query query, int nToReturn = 0,
                                          int nToSkip = 0, const BSONObj* fieldsToReturn = nullptr,
                                          int queryOptions = 0, int batchSize = 0) override;
    // Streams the answer as an exhaust query when the server lists exhaust
    // among its options (13386 when no cursor comes); a failure while
    // streaming fails the connection and closes its socket.
    unsigned long long query(std::function<void(DBClientCursorBatchIterator&)> f, const std::string& ns,
                             Query query, const BSONObj* fieldsToReturn = nullptr,
                             int queryOptions = 0) override;

    std::string getServerAddress() const override {
        return _serverString;
    }
    bool runCommand(const std::string& dbname, const BSONObj& cmd, BSONObj& info, int options = 0) override;
    // Forgets dbname's cached authentication, then runs {logout: 1}.
    void logout(const std::string& dbname, BSONObj& info) override;
    // serverString, " (<address>)" when resolved, " failed" when failed.
    std::string toString() const override;
    // With auto-reconnect, remembers params under its "db" when the
    // authentication succeeds; a failure drops the entry.
    void authenticate(const BSONObj& params) override;

    bool isFailed() const override {
        return _failed;
    }
    // True without a port; otherwise the socket's test (sends nothing).
    bool isStillConnected() override;
    // Piggy-backed on the next message while killCursorsPiggyBack is on.
    void killCursor(long long cursorId) override;
    bool callRead(Message& toSend, Message& response) override {
        return call(toSend, response, true);
    }
    ConnectionString::ConnectionType type() const override {
        return ConnectionString::MASTER;
    }
    double getSoTimeout() const override {
        return _socketTimeout;
    }
    std::uint64_t getSockCreationMicroSec() const override;
    // The socket of the open port, shared so that it outlives the port;
    // null when there is none. Another thread may end a call blocked on it
    // with Socket::shutdownForWakeUp: the call fails as a closed connection
    // and the connection is failed.
    std::shared_ptr<Socket> sharedSocket() const;

    // A false reply without assertOk fails the connection; with assertOk it
    // is UserException 10278. Socket errors fail the connection and propagate.
    bool call(Message& toSend, Message& response, bool assertOk = true,
              std::string* actualServer = nullptr) override;
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override;
    void sayPiggyBack(Message& toSend) override;
    bool recv(Message& m) override;
    void checkResponse(const char* data, int nReturned, bool* retry = nullptr,
                       std::string* targetHost = nullptr) override;
    bool lazySupported() const override {
        return true;
    }

    // The live DBClientConnection objects of the process.
    static int getNumConnections() {
        return _numConnections.load();
    }

protected:
    // Runs the connect steps to _server; errmsg gets the reason of a failure.
    bool connectSocket(std::string& errmsg);
    // Before query, say and call on a failed connection: throws or
    // reconnects once (see the class comment).
    void checkConnection();

private:
    MessagingPort& port() const;
    void replayAuthentication();
    void noteNotMaster(const BSONObj& reply);

    ReplicaSetParent* _parent;
    std::unique_ptr<MessagingPort> _port;
    std::unique_ptr<SockAddr> _serverAddress;
    bool _failed = false;
    const bool _autoReconnect;
    Backoff _autoReconnectBackoff{1000, 3000};
    unsigned _portTags = 0;
    HostAndPort _server;
    std::string _serverString;
    std::string _serverAddrString;
    std::map<std::string, BSONObj> _authCache;
    double _socketTimeout;

    static std::atomic<int> _numConnections;
};

// Whether host answers a ping: a connection without auto-reconnect and a
// 20-second socket time-out runs {ping: 1} on "admin". A malformed host
// text throws as the host-address parser does.
bool pingServer(const std::string& host);

}  // namespace telvo
