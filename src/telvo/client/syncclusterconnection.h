// SyncClusterConnection: the client of a cluster's config servers that keeps
// them identical by doing every write on all of them in step. A write runs
// in three phases over the servers in their fixed connection order: a
// readiness check on every server (resetError, then getLastError with a
// disk flush), the write on every server, and a durability check
// ({getlasterror: 1, fsync: 1}) whose replies are recorded. Reads, and
// commands the servers' "help" reply calls read commands, go to the first
// server that answers. A connection string of type SYNC opens one.
//
// A failed readiness check writes nothing. A server that fails during the
// write phase leaves the earlier servers written and the later ones not: the
// failure reaches the caller and the divergence is logged at error level,
// naming the servers of each kind. A connection over a single server acts
// as a plain connection to it (a cluster may run with one config server);
// an empty server list is refused.
//
// UpdateNotTheSame is what an update throws (8017) when the servers report
// different numbers of changed documents; it carries every server's host
// text and recorded reply.
//
// A connection serves one thread at a time and owns its server connections;
// only the cache of command lock types is locked ("SyncClusterConnection"),
// and never while a command runs. A cursor returned by a read belongs to the
// server connection that answered and must not outlive this connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class UpdateNotTheSame : public UserException {
public:
    // verify "_addrs.size() == _lastErrors.size()".
    UpdateNotTheSame(int code, const std::string& msg, const std::vector<std::string>& addrs,
                     const std::vector<BSONObj>& lastErrors);

    std::size_t size() const {
        return _addrs.size();
    }
    // The host text and recorded reply of server i.
    std::pair<std::string, BSONObj> operator[](std::size_t i) const {
        return {_addrs[i], _lastErrors[i]};
    }

private:
    std::vector<std::string> _addrs;
    std::vector<BSONObj> _lastErrors;
};

class SyncClusterConnection : public DBClientBase {
public:
    // Refuses an empty list (UserException 8004); one host makes a plain
    // connection to it.
    SyncClusterConnection(const std::vector<HostAndPort>& hosts, double socketTimeout = 0);
    // Connects every comma-separated host, then requires exactly three
    // (UserException 8004 "SyncClusterConnection needs 3 servers").
    SyncClusterConnection(const std::string& commaSeparated, double socketTimeout = 0);
    SyncClusterConnection(const std::string& a, const std::string& b, const std::string& c,
                          double socketTimeout = 0);
    // The copy is refused (internal assertion).
    SyncClusterConnection(const SyncClusterConnection& other);
    SyncClusterConnection& operator=(const SyncClusterConnection&) = delete;
    ~SyncClusterConnection() override;

    // The readiness check: true when every server is ready; errmsg lists
    // the others, each entry " <server>:<error>".
    bool prepare(std::string& errmsg);
    void setSocketTimeoutOnAll(double seconds);

    using DBClientBase::query;
    using DBClientBase::remove;
    using DBClientBase::update;
    std::unique_ptr<DBClientCursor> query(const std::string& ns, Query query, int nToReturn = 0,
                                          int nToSkip = 0, const BSONObj* fieldsToReturn = nullptr,
                                          int queryOptions = 0, int batchSize = 0) override;
    void insert(const std::string& ns, const std::vector<BSONObj>& v, int flags = 0) override;
    void insert(const std::string& ns, BSONObj obj, int flags = 0) override;
    void remove(const std::string& ns, Query query, int flags) override;
    void update(const std::string& ns, Query query, BSONObj obj, int flags) override;
    BSONObj findOne(const std::string& ns, const Query& query, const BSONObj* fieldsToReturn = nullptr,
                    int queryOptions = 0) override;
    std::string getServerAddress() const override {
        return _serverList;
    }
    // Refused: UserException 10022.
    std::unique_ptr<DBClientCursor> getMore(const std::string& ns, long long cursorId, int nToReturn = 0,
                                            int options = 0) override;
    // The first recorded durability reply while there is one.
    BSONObj getLastErrorDetailed(bool fsync = false, bool j = false, int w = 0, int wtimeout = 0) override;
    BSONObj getLastErrorDetailed(const std::string& db, bool fsync = false, bool j = false, int w = 0,
                                 int wtimeout = 0) override;
    std::string toString() const override;
    void setRunCommandHook(RunCommandHook func) override;
    void setPostRunCommandHook(PostRunCommandHook func) override;
    // On every server; one acceptance is enough, else UserException 18.
    void authenticate(const BSONObj& params) override;
    bool isFailed() const override {
        return false;
    }
    bool isStillConnected() override;
    void killCursor(long long cursorId) override;
    bool callRead(Message& toSend, Message& response) override {
        return call(toSend, response);
    }
    ConnectionString::ConnectionType type() const override {
        return ConnectionString::SYNC;
    }
    double getSoTimeout() const override {
        return _soTimeout;
    }

    // Plain queries only, to the first server that answers.
    bool call(Message& toSend, Message& response, bool assertOk = true,
              std::string* actualServer = nullptr) override;
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override;
    void sayPiggyBack(Message& toSend) override;
    bool lazySupported() const override {
        return false;
    }

private:
    void connectServer(const std::string& host);
    bool singleServer() const {
        return _conns.size() == 1;
    }
    // Clears the recorded replies and runs the readiness check; a failure
    // throws UserException code with prefix + errmsg.
    void prepareOrThrow(int code, const std::string& prefix);
    // Runs write on every server in order. The first failure is logged at
    // error level with the servers written and not written, then rethrown
    // (as a plain exception with its text when rethrowAsPlain is set).
    void writeToAll(const std::string& what, const std::function<void(DBClientConnection&)>& write,
                    bool rethrowAsPlain = false);
    void fsync();
    std::unique_ptr<DBClientCursor> queryFirstAvailable(const std::string& ns, const BSONObj& query,
                                                        int nToReturn, int nToSkip,
                                                        const BSONObj* fieldsToReturn, int queryOptions,
                                                        int batchSize);
    bool commandFirstAvailable(const std::string& db, const BSONObj& command, BSONObj& info, int options);
    int commandLockType(const std::string& commandName);
    // Whether ns is a command namespace whose command takes a write lock.
    bool isWriteCommand(const std::string& ns, const BSONObj& query);

    std::string _serverList;
    std::vector<std::string> _hostStrings;
    std::vector<std::unique_ptr<DBClientConnection>> _conns;
    std::map<std::string, int> _commandLockTypes;
    mutex _lockTypesMutex{"SyncClusterConnection"};
    std::vector<BSONObj> _lastErrors;
    double _soTimeout;
};

}  // namespace telvo
