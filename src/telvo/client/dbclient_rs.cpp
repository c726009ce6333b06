#include "telvo/client/dbclient_rs.h"

#include <cstring>
#include <utility>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/message.h"

namespace telvo {

namespace {

using MemberConnection = std::shared_ptr<DBClientConnection>;

// Attempts of one routed read; authentication tries one member more.
constexpr int kMaxReadAttempts = 3;
constexpr int kMaxAuthAttempts = kMaxReadAttempts + 1;
// Re-sends of one lazy request.
constexpr int kMaxLazyRetries = 3;

// Not master or secondary; not master and slave-ok false.
constexpr int kNotMasterOrSecondaryCode = 13436;
constexpr int kNotMasterNoSlaveOkCode = 13435;

// The commands that may run on a secondary, compared exactly.
const std::set<std::string>& secondaryOkCommands() {
    static const std::set<std::string> commands{"aggregate", "collStats", "count",    "distinct", "dbStats",
                                                "geoNear",   "geoSearch", "geoWalk", "group"};
    return commands;
}

bool isQueryOp(int op) {
    return op == dbQuery;
}

// The "$err" of a reply document when it is the first field, else EOO.
BSONElement firstErrField(const BSONObj& o) {
    BSONElement first = o.firstElement();
    return std::strcmp(first.fieldName(), "$err") == 0 ? first : BSONElement();
}

// The "$err" field wherever it stands.
BSONElement errField(const BSONObj& o) {
    BSONElement first = firstErrField(o);
    return first.eoo() ? o.getField("$err") : first;
}

// The query of a request message, which must be one buffer.
QueryMessage readQuery(const Message& toSend) {
    massert(13273, "single data buffer expected", toSend.singleData() != nullptr);
    DbMessage d(toSend);
    return QueryMessage(d);
}

// The read preference of a request that may go to a member other than the
// primary; null for every other request.
std::shared_ptr<ReadPreferenceSetting> secondaryReadPreference(const Message& toSend) {
    if (toSend.operation() != dbQuery)
        return nullptr;
    const QueryMessage q = readQuery(toSend);
    std::shared_ptr<ReadPreferenceSetting> readPref(extractReadPreference(q.query, q.queryOptions));
    if (!DBClientReplicaSet::isSecondaryEligible(q.ns, q.query, *readPref))
        return nullptr;
    return readPref;
}

std::string stringOrEmpty(const BSONObj& o, const char* field) {
    return o.getField(field).stringValueOrEmpty();
}

std::string failedTextWithLastError(const std::string& head, const std::string& lastError) {
    return lastError.empty() ? head : head + ", last error: " + lastError;
}

}  // namespace

DBClientReplicaSet::DBClientReplicaSet(const std::string& name, const std::vector<HostAndPort>& servers,
                                       double socketTimeout)
    : _replicaSetName(name), _socketTimeout(socketTimeout) {
    const std::set<HostAndPort> seeds(servers.begin(), servers.end());
    ReplicaSetMonitor::createIfNeeded(name, seeds);
}

DBClientReplicaSet::~DBClientReplicaSet() = default;

bool DBClientReplicaSet::connect() {
    const ReadPreferenceSetting anyMember(ReadPreference::Nearest, TagSet());
    return !getMonitor()->getHostOrRefresh(anyMember).empty();
}

ReplicaSetMonitorPtr DBClientReplicaSet::getMonitor() const {
    ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(_replicaSetName, true);
    uassert(16340, "No replica set monitor active and no cached seed found for set: " + _replicaSetName,
            monitor != nullptr);
    return monitor;
}

std::string DBClientReplicaSet::getServerAddress() const {
    ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(_replicaSetName, true);
    if (!monitor) {
        warning() << "Trying to get server address for DBClientReplicaSet, but no ReplicaSetMonitor exists for "
                  << _replicaSetName;
        return _replicaSetName + "/";
    }
    return monitor->getServerAddress();
}

std::shared_ptr<DBClientConnection> DBClientReplicaSet::openMemberConnection(const HostAndPort& host,
                                                                             std::string& errmsg) {
    auto conn = std::make_shared<DBClientConnection>(true, nullptr, _socketTimeout);
    if (!conn->connect(host, errmsg))
        return nullptr;
    conn->setParent(this);
    conn->setRunCommandHook(_runCommandHook);
    conn->setPostRunCommandHook(_postRunCommandHook);
    return conn;
}

DBClientConnection& DBClientReplicaSet::checkMaster() {
    return *checkMasterShared();
}

std::shared_ptr<DBClientConnection> DBClientReplicaSet::checkMasterShared() {
    ReplicaSetMonitorPtr monitor = getMonitor();
    HostAndPort host = monitor->getMasterOrUassert();
    if (host == _primaryHost && _primaryConn) {
        if (!_primaryConn->isFailed())
            return _primaryConn;
        monitor->failedHost(_primaryHost);
        host = monitor->getMasterOrUassert();
    }
    _primaryHost = host;

    std::string errmsg;
    std::shared_ptr<DBClientConnection> conn;
    try {
        conn = openMemberConnection(host, errmsg);
        if (conn)
            errmsg.clear();
    } catch (const AssertionException& e) {
        errmsg = e.toString();
        conn.reset();
    }
    if (!conn || !errmsg.empty()) {
        monitor->failedHost(_primaryHost);
        uassertFailed(13639, "can't connect to new replica set master [" + _primaryHost.toString() + "]" +
                                 (errmsg.empty() ? "" : ", err: " + errmsg));
    }
    _primaryConn = conn;
    replayAuthentication(*conn);
    return conn;
}

void DBClientReplicaSet::replayAuthentication(DBClientConnection& conn) {
    for (const auto& [db, params] : _cachedAuths) {
        try {
            conn.authenticate(params);
        } catch (const UserException&) {
            warning() << "cached auth failed for set: " << _replicaSetName << " db: " << stringOrEmpty(params, "db")
                      << " user: " << stringOrEmpty(params, "user");
        }
    }
}

bool DBClientReplicaSet::canReuseSecondary(const ReadPreferenceSetting& readPref) {
    if (_lastSlaveOkNode.empty())
        return false;
    getMonitor();
    if (_lastSlaveOkConn && _lastSlaveOkConn->isFailed()) {
        forgetSecondary();
        return false;
    }
    return _lastSlaveOkConn && _lastSlaveOkReadPref && _lastSlaveOkReadPref->sameAs(readPref);
}

std::shared_ptr<DBClientConnection> DBClientReplicaSet::selectNodeUsingTags(
    const std::shared_ptr<ReadPreferenceSetting>& readPref) {
    if (canReuseSecondary(*readPref)) {
        LOG(3) << "dbclient_rs selecting compatible last used node " << _lastSlaveOkNode.toString();
        return _lastSlaveOkConn;
    }
    ReplicaSetMonitorPtr monitor = getMonitor();
    _lastSlaveOkNode = monitor->getHostOrRefresh(*readPref);
    if (_lastSlaveOkNode.empty()) {
        LOG(3) << "dbclient_rs no compatible node found";
        return nullptr;
    }
    _lastSlaveOkReadPref = readPref;

    if (monitor->isPrimary(_lastSlaveOkNode)) {
        _lastSlaveOkConn = checkMasterShared();
        _lastSlaveOkNode = _primaryHost;
        LOG(3) << "dbclient_rs selecting primary node " << _lastSlaveOkNode.toString();
        return _lastSlaveOkConn;
    }

    std::string errmsg;
    std::shared_ptr<DBClientConnection> conn = openMemberConnection(_lastSlaveOkNode, errmsg);
    uassert(16532, "Failed to connect to " + _lastSlaveOkNode.toString(), conn != nullptr);
    _lastSlaveOkConn = conn;
    replayAuthentication(*conn);
    LOG(3) << "dbclient_rs selecting node " << _lastSlaveOkNode.toString();
    return conn;
}

DBClientConnection& DBClientReplicaSet::secondaryConn() {
    auto readPref = std::make_shared<ReadPreferenceSetting>(ReadPreference::SecondaryPreferred, TagSet());
    std::shared_ptr<DBClientConnection> conn = selectNodeUsingTags(readPref);
    uassert(16369, "No good nodes available for set: " + getMonitor()->getName(), conn != nullptr);
    return *conn;
}

void DBClientReplicaSet::forgetSecondary() {
    getMonitor()->failedHost(_lastSlaveOkNode);
    _lastSlaveOkNode = HostAndPort();
    _lastSlaveOkConn.reset();
}

void DBClientReplicaSet::handleNotMaster() {
    log() << "got not master for: " << _primaryHost.toString();
    if (ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(_replicaSetName, false))
        monitor->failedHost(_primaryHost);
    // The caller may be the primary connection itself, in the middle of an
    // operation: it must outlive that operation.
    if (_primaryConn)
        _releasedPrimary = std::move(_primaryConn);
}

void DBClientReplicaSet::handleNotSecondary() {
    log() << "slave no longer has secondary status: " << _lastSlaveOkNode.toString();
    getMonitor()->failedHost(_lastSlaveOkNode);
    _lastSlaveOkConn.reset();
}

bool DBClientReplicaSet::isSecondaryEligible(const std::string& ns, const BSONObj& queryObj,
                                             const ReadPreferenceSetting& readPref) {
    if (readPref.pref == ReadPreference::PrimaryOnly)
        return false;
    if (ns.find(".$cmd") == std::string::npos)
        return true;
    BSONObj command = queryObj;
    if (std::strcmp(queryObj.firstElement().fieldName(), "query") == 0)
        command = queryObj.firstElement().embeddedObject();
    const std::string name = command.isEmpty() ? "" : command.firstElement().fieldName();
    if (secondaryOkCommands().count(name))
        return true;
    if (name == "mapReduce" || name == "mapreduce") {
        BSONElement out = command.getField("out");
        if (out.eoo())
            return false;
        return out.isABSONObj() && out.embeddedObject().getField("inline").trueValue();
    }
    return false;
}

bool DBClientReplicaSet::isSecondaryEligible(const std::string& ns, const BSONObj& queryObj, int queryOptions) {
    std::unique_ptr<ReadPreferenceSetting> readPref(extractReadPreference(queryObj, queryOptions));
    return isSecondaryEligible(ns, queryObj, *readPref);
}

void DBClientReplicaSet::logSecondaryRouting(const char* prefix, const ReadPreferenceSetting& readPref) {
    LOG(3) << prefix << _replicaSetName << ", read pref is " << readPref.toBSON().toString()
           << " (primary : " << (_primaryConn ? _primaryConn->getServerAddress() : "[not cached]")
           << ", lastTagged : " << (_lastSlaveOkConn ? _lastSlaveOkConn->getServerAddress() : "[not cached]")
           << ")";
}

template <typename Attempt>
auto DBClientReplicaSet::tryMembers(const std::shared_ptr<ReadPreferenceSetting>& readPref, const char* failurePrefix,
                                    std::string& lastError, Attempt attempt)
    -> std::optional<decltype(attempt(std::declval<const std::shared_ptr<DBClientConnection>&>()))> {
    for (int attempts = 0; attempts < kMaxReadAttempts; ++attempts) {
        try {
            // Held here: a member's operation may make this object let it go.
            std::shared_ptr<DBClientConnection> conn = selectNodeUsingTags(readPref);
            if (!conn)
                break;
            return attempt(conn);
        } catch (const DBException& e) {
            lastError = failurePrefix + _lastSlaveOkNode.toString() + ": " + causedBy(e);
            LOG(1) << lastError;
            forgetSecondary();
        }
    }
    return std::nullopt;
}

std::unique_ptr<DBClientCursor> DBClientReplicaSet::query(const std::string& ns, Query query, int nToReturn,
                                                          int nToSkip, const BSONObj* fieldsToReturn,
                                                          int queryOptions, int batchSize) {
    std::shared_ptr<ReadPreferenceSetting> readPref(extractReadPreference(query.obj, queryOptions));
    if (!isSecondaryEligible(ns, query.obj, *readPref)) {
        LOG(3) << "dbclient_rs query to primary node in " << _replicaSetName;
        std::shared_ptr<DBClientConnection> conn = checkMasterShared();
        return conn->query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize);
    }
    logSecondaryRouting("dbclient_rs query using secondary or tagged node selection in ", *readPref);
    std::string lastError;
    if (auto cursor = tryMembers(readPref, "can't query replica set node ", lastError, [&](const MemberConnection& conn) {
            return checkSecondaryReply(
                conn->query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize));
        }))
        return std::move(*cursor);
    uassertFailed(16370, failedTextWithLastError("Failed to do query, no good nodes in " + getMonitor()->getName(),
                                                 lastError));
}

std::unique_ptr<DBClientCursor> DBClientReplicaSet::checkSecondaryReply(std::unique_ptr<DBClientCursor> cursor) {
    if (!cursor)
        return cursor;
    BSONObj error;
    if (!cursor->peekError(&error))
        return cursor;
    BSONElement code = error.getField("code");
    if (code.isNumber() && code.Int() == kNotMasterOrSecondaryCode) {
        handleNotSecondary();
        cursor.reset();
        throw DBException("slave " + _lastSlaveOkNode.toString() + " is no longer secondary", 14812);
    }
    return cursor;
}

BSONObj DBClientReplicaSet::findOne(const std::string& ns, const Query& query, const BSONObj* fieldsToReturn,
                                    int queryOptions) {
    std::shared_ptr<ReadPreferenceSetting> readPref(extractReadPreference(query.obj, queryOptions));
    if (!isSecondaryEligible(ns, query.obj, *readPref)) {
        LOG(3) << "dbclient_rs findOne to primary node in " << _replicaSetName;
        std::shared_ptr<DBClientConnection> conn = checkMasterShared();
        return conn->findOne(ns, query, fieldsToReturn, queryOptions);
    }
    logSecondaryRouting("dbclient_rs findOne using secondary or tagged node selection in ", *readPref);
    std::string lastError;
    if (std::optional<BSONObj> found =
            tryMembers(readPref, "can't findone replica set node ", lastError, [&](const MemberConnection& conn) {
                return conn->findOne(ns, query, fieldsToReturn, queryOptions);
            }))
        return *found;
    uassertFailed(16379, failedTextWithLastError(
                             "Failed to call findOne, no good nodes in " + getMonitor()->getName(), lastError));
}

void DBClientReplicaSet::insert(const std::string& ns, const std::vector<BSONObj>& v, int flags) {
    checkMasterShared()->insert(ns, v, flags);
}

void DBClientReplicaSet::insert(const std::string& ns, BSONObj obj, int flags) {
    checkMasterShared()->insert(ns, obj, flags);
}

void DBClientReplicaSet::remove(const std::string& ns, Query query, int flags) {
    checkMasterShared()->remove(ns, query, flags);
}

void DBClientReplicaSet::update(const std::string& ns, Query query, BSONObj obj, int flags) {
    checkMasterShared()->update(ns, query, obj, flags);
}

void DBClientReplicaSet::killCursor(long long) {
    verify(false && "killCursor on a replica-set connection");
}

void DBClientReplicaSet::setRunCommandHook(RunCommandHook func) {
    if (_primaryConn)
        _primaryConn->setRunCommandHook(func);
    if (_lastSlaveOkConn)
        _lastSlaveOkConn->setRunCommandHook(func);
    DBClientBase::setRunCommandHook(std::move(func));
}

void DBClientReplicaSet::setPostRunCommandHook(PostRunCommandHook func) {
    if (_primaryConn)
        _primaryConn->setPostRunCommandHook(func);
    if (_lastSlaveOkConn)
        _lastSlaveOkConn->setPostRunCommandHook(func);
    DBClientBase::setPostRunCommandHook(std::move(func));
}

void DBClientReplicaSet::authenticate(const BSONObj& params) {
    auto readPref = std::make_shared<ReadPreferenceSetting>(ReadPreference::PrimaryPreferred, TagSet());
    LOG(3) << "dbclient_rs authentication of " << getMonitor()->getName();
    int lastCode = 0;
    std::string lastReason;
    for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
        try {
            std::shared_ptr<DBClientConnection> conn = selectNodeUsingTags(readPref);
            if (!conn)
                break;
            conn->authenticate(params);
            _cachedAuths[params.getField("db").stringValueOrEmpty()] = params.getOwned();
            if (_lastSlaveOkConn != conn) {
                _lastSlaveOkConn.reset();
                _lastSlaveOkNode = HostAndPort();
            }
            if (_primaryConn != conn) {
                _primaryConn.reset();
                _primaryHost = HostAndPort();
            }
            return;
        } catch (const DBException& e) {
            if (e.getCode() == ErrorCode::AuthenticationFailed)
                throw;
            lastCode = e.getCode();
            lastReason = "can't authenticate against replica set node " + _lastSlaveOkNode.toString() + causedBy(e);
            LOG(1) << lastReason;
            forgetSecondary();
        }
    }
    if (lastCode != 0)
        uassertFailed(lastCode, lastReason);
    uassertFailed(ErrorCode::NodeNotFound, "Failed to authenticate, no good nodes in " + getMonitor()->getName());
}

void DBClientReplicaSet::logout(const std::string& dbname, BSONObj& info) {
    checkMasterShared()->logout(dbname, info);
    _cachedAuths.erase(dbname);
    if (std::shared_ptr<DBClientConnection> secondary = _lastSlaveOkConn; secondary && !secondary->isFailed()) {
        BSONObj scratch;
        try {
            secondary->logout(dbname, scratch);
        } catch (const DBException&) {
            verify(secondary->isFailed());
        }
    }
}

bool DBClientReplicaSet::isStillConnected() {
    if (_primaryConn && !_primaryConn->isStillConnected()) {
        _primaryConn.reset();
        _primaryHost = HostAndPort();
    }
    if (_lastSlaveOkConn && !_lastSlaveOkConn->isStillConnected()) {
        _lastSlaveOkConn.reset();
        _lastSlaveOkNode = HostAndPort();
        _lastSlaveOkReadPref.reset();
    }
    return true;
}

bool DBClientReplicaSet::call(Message& toSend, Message& response, bool assertOk, std::string* actualServer) {
    const int op = toSend.operation();
    if (std::shared_ptr<ReadPreferenceSetting> readPref = secondaryReadPreference(toSend)) {
        logSecondaryRouting("dbclient_rs call using secondary or tagged node selection in ", *readPref);
        std::string lastError;
        return tryMembers(readPref, "can't call replica set node ", lastError, [&](const MemberConnection& conn) {
                   if (actualServer)
                       *actualServer = conn->getServerAddress();
                   try {
                       return conn->call(toSend, response, assertOk, nullptr);
                   } catch (const DBException&) {
                       if (actualServer)
                           actualServer->clear();
                       throw;
                   }
               })
            .value_or(false);
    }
    LOG(3) << "dbclient_rs call to primary node in " << _replicaSetName;
    std::shared_ptr<DBClientConnection> conn = checkMasterShared();
    if (actualServer)
        *actualServer = conn->getServerAddress();
    if (!conn->call(toSend, response, assertOk, nullptr))
        return false;
    if (isQueryOp(op)) {
        massert(13273, "single data buffer expected", response.singleData() != nullptr);
        const QueryMessage q = readQuery(toSend);
        QueryResult qr(response.singleData());
        if (qr.nReturned() == 1) {
            BSONObj reply(qr.data());
            BSONElement text = q.ns.find("$cmd") != std::string::npos ? reply.getField("errmsg") : errField(reply);
            if (isNotMasterErrorString(text))
                handleNotMaster();
        }
    }
    return true;
}

void DBClientReplicaSet::sayPiggyBack(Message& toSend) {
    checkMasterShared()->say(toSend);
}

void DBClientReplicaSet::say(Message& toSend, bool isRetry, std::string* actualServer) {
    if (!isRetry)
        _lazyState = LazyRequestState();
    const int op = toSend.operation();
    if (std::shared_ptr<ReadPreferenceSetting> readPref = secondaryReadPreference(toSend)) {
        logSecondaryRouting("dbclient_rs say using secondary or tagged node selection in ", *readPref);
        std::string lastError;
        if (tryMembers(readPref, "can't callLazy replica set node ", lastError, [&](const MemberConnection& conn) {
                if (actualServer)
                    *actualServer = conn->getServerAddress();
                conn->say(toSend, false, nullptr);
                _lazyState._lastClient = conn;
                _lazyState._lastOpCode = op;
                _lazyState._toSecondary = true;
                return true;
            }))
            return;
        uassertFailed(16380, failedTextWithLastError(
                                 "Failed to call say, no good nodes in " + getMonitor()->getName(), lastError));
    }
    LOG(3) << "dbclient_rs say to primary node in " << _replicaSetName;
    std::shared_ptr<DBClientConnection> conn = checkMasterShared();
    if (actualServer)
        *actualServer = conn->getServerAddress();
    _lazyState._lastClient = conn;
    _lazyState._lastOpCode = op;
    _lazyState._toSecondary = false;
    _lazyState._retryCount = kMaxLazyRetries;
    conn->say(toSend);
}

bool DBClientReplicaSet::recv(Message& m) {
    verify(_lazyState._lastClient);
    try {
        return _lazyState._lastClient->recv(m);
    } catch (const DBException& e) {
        log() << "could not receive data from " << _lazyState._lastClient->toString() << causedBy(e);
        return false;
    }
}

void DBClientReplicaSet::checkResponse(const char* data, int nReturned, bool* retry, std::string* targetHost) {
    const std::shared_ptr<DBClientConnection> client = _lazyState._lastClient;
    if (!retry) {
        bool scratchRetry = false;
        std::string scratchHost;
        if (client)
            client->checkResponse(data, nReturned, &scratchRetry, &scratchHost);
        else
            checkMasterShared()->checkResponse(data, nReturned, &scratchRetry, &scratchHost);
        return;
    }
    *retry = false;
    if (targetHost)
        *targetHost = client ? client->getServerAddress() : "";
    if (!client)
        return;
    if ((nReturned != 1 && nReturned != -1) || _lazyState._lastOpCode != dbQuery)
        return;

    BSONObj reply;
    if (nReturned == 1) {
        verify(data);
        reply = BSONObj(data);
        uassert(ErrorCode::ProtocolError, "bad document in reply",
                validateBSON(data, static_cast<std::uint64_t>(reply.objsize())).isOK());
    }
    const auto hasCode = [&reply](int wanted) {
        return !firstErrField(reply).eoo() && reply.hasFieldNamed("code") && reply.getField("code").Int() == wanted;
    };

    if (_lazyState._toSecondary) {
        if (nReturned != -1 && !hasCode(kNotMasterOrSecondaryCode))
            return;
        if (client == _lastSlaveOkConn)
            handleNotSecondary();
        else if (client == _primaryConn)
            handleNotMaster();
        else
            warning() << "passed " << reply.toString() << " but last rs client " << client->toString()
                      << " is not master or secondary";
        if (_lazyState._retryCount < kMaxLazyRetries) {
            ++_lazyState._retryCount;
            *retry = true;
        } else {
            log() << "too many retries (" << _lazyState._retryCount << "), could not get data from replica set";
        }
        return;
    }
    if ((nReturned == -1 || hasCode(kNotMasterNoSlaveOkCode)) && client == _primaryConn)
        handleNotMaster();
}

}  // namespace telvo
