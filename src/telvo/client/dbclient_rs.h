// DBClientReplicaSet: the client connection to a replica set, given by the
// set's name and seed members. Writes, get-mores and reads that must see the
// primary go over one connection to the primary the set's monitor names;
// reads whose read preference allows another member go over one cached
// connection to the member the monitor chose for it, with up to three
// attempts, each failed member reported to the monitor. The lazy transport
// (say, recv, checkResponse) routes a request the same way and reads and
// checks its reply on the member that got it, offering re-sends when a
// secondary stopped being one.
//
// Credentials that succeeded are kept per database and replayed on every
// member connection opened later. They are secrets: no log line, status or
// exception text made here carries a parameter document, only its "db" and
// "user".
//
// The primary connection tells this object about a "not master" reply from
// inside its own operation (ReplicaSetParent::isntMaster). The connection
// released then stays alive until that operation has returned: every call
// into a member holds its own reference, and a connection released that way
// is kept until the next such release or the end of this object.
//
// No lock of its own: one thread at a time, like every client connection.
// The monitor it calls is shared by the process and safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/read_preference.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class DBClientReplicaSet : public DBClientBase, public ReplicaSetParent {
public:
    // Registers the set with its monitor; opens no connection.
    DBClientReplicaSet(const std::string& name, const std::vector<HostAndPort>& servers,
                       double socketTimeout = 0);
    ~DBClientReplicaSet() override;

    // Whether the monitor can name any member (it may refresh the set).
    bool connect();

    // The set's monitor, re-created from the seed cache when needed:
    // UserException 16340 when there is neither.
    ReplicaSetMonitorPtr getMonitor() const;

    // The primary connection, reused or newly opened (10009 without a known
    // primary, 13639 when it cannot be reached).
    DBClientConnection& checkMaster();
    DBClientConnection& primaryConn() {
        return checkMaster();
    }
    // A connection for {secondaryPreferred, [{}]}: 16369 when none fits.
    DBClientConnection& secondaryConn();

    // The routing decision of a read: false for a primary-only preference,
    // true for a plain query, and for a command only when it may run on a
    // secondary.
    static bool isSecondaryEligible(const std::string& ns, const BSONObj& queryObj,
                                    const ReadPreferenceSetting& readPref);
    static bool isSecondaryEligible(const std::string& ns, const BSONObj& queryObj, int queryOptions);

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

    // The monitor's "<set>/<members>", or "<set>/" with a warning when the
    // set has no monitor and no cached seeds.
    std::string getServerAddress() const override;
    std::string toString() const override {
        return getServerAddress();
    }
    void logout(const std::string& dbname, BSONObj& info) override;
    // Up to four members for {primaryPreferred, [{}]}; a rejected
    // authentication (18) fails at once. On success the parameters are kept
    // for replay and only the authenticated connection stays cached.
    void authenticate(const BSONObj& params) override;
    void setRunCommandHook(RunCommandHook func) override;
    void setPostRunCommandHook(PostRunCommandHook func) override;

    // True without a primary connection or when it failed.
    bool isFailed() const override {
        return !_primaryConn || _primaryConn->isFailed();
    }
    // Releases member connections whose socket is gone; always true.
    bool isStillConnected() override;
    // Cursors are killed by the member connection that made them.
    void killCursor(long long cursorId) override;
    bool callRead(Message& toSend, Message& response) override {
        return call(toSend, response, true);
    }
    ConnectionString::ConnectionType type() const override {
        return ConnectionString::SET;
    }
    double getSoTimeout() const override {
        return _socketTimeout;
    }
    std::uint64_t getSockCreationMicroSec() const override {
        return static_cast<std::uint64_t>(-1);
    }

    // The routed transport: a read that may leave the primary goes to a
    // member chosen by its read preference (false when none could take it);
    // everything else goes to the primary.
    bool call(Message& toSend, Message& response, bool assertOk = true,
              std::string* actualServer = nullptr) override;
    // Sends at once through the primary.
    void sayPiggyBack(Message& toSend) override;
    // The lazy transport: say routes and remembers the member (16380 when
    // none could take it); recv and checkResponse use that member.
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override;
    bool recv(Message& m) override;
    void checkResponse(const char* data, int nReturned, bool* retry = nullptr,
                       std::string* targetHost = nullptr) override;
    bool lazySupported() const override {
        return true;
    }

    // ReplicaSetParent: a member answered "not master". Only the primary
    // connection's answer is about the primary; a secondary's refusal of a
    // read ("not master or secondary") is its own, which the read's routing
    // handles.
    void isntMaster(const DBClientConnection& member) override {
        if (&member == _primaryConn.get())
            handleNotMaster();
    }

private:
    // The request last sent by say.
    struct LazyRequestState {
        std::shared_ptr<DBClientConnection> _lastClient;
        int _lastOpCode = -1;
        bool _toSecondary = false;
        int _retryCount = 0;
    };

    std::shared_ptr<DBClientConnection> checkMasterShared();
    // A connection for readPref, null when no member fits.
    std::shared_ptr<DBClientConnection> selectNodeUsingTags(const std::shared_ptr<ReadPreferenceSetting>& readPref);
    bool canReuseSecondary(const ReadPreferenceSetting& readPref);
    // Opens a member connection (null with errmsg when it cannot connect)
    // and, when it connected, makes it this set's member connection.
    std::shared_ptr<DBClientConnection> openMemberConnection(const HostAndPort& host, std::string& errmsg);
    void forgetSecondary();
    void handleNotMaster();
    void handleNotSecondary();
    void replayAuthentication(DBClientConnection& conn);
    std::unique_ptr<DBClientCursor> checkSecondaryReply(std::unique_ptr<DBClientCursor> cursor);
    // Runs attempt on the member chosen for readPref, up to three times,
    // forgetting each member that failed (lastError then names it after
    // failurePrefix); nullopt when no member could be chosen or every
    // attempt failed.
    template <typename Attempt>
    auto tryMembers(const std::shared_ptr<ReadPreferenceSetting>& readPref, const char* failurePrefix,
                    std::string& lastError, Attempt attempt)
        -> std::optional<decltype(attempt(std::declval<const std::shared_ptr<DBClientConnection>&>()))>;
    // The debug-level-3 routing line of a read sent to a chosen member.
    void logSecondaryRouting(const char* prefix, const ReadPreferenceSetting& readPref);

    std::string _replicaSetName;
    HostAndPort _primaryHost;
    std::shared_ptr<DBClientConnection> _primaryConn;
    HostAndPort _lastSlaveOkNode;
    std::shared_ptr<DBClientConnection> _lastSlaveOkConn;
    std::shared_ptr<ReadPreferenceSetting> _lastSlaveOkReadPref;
    double _socketTimeout;
    std::map<std::string, BSONObj> _cachedAuths;
    LazyRequestState _lazyState;
    // The primary connection last released on a "not master" reply, kept
    // while its operation may still be running.
    std::shared_ptr<DBClientConnection> _releasedPrimary;
};

}  // namespace telvo
