#include "telvo/db/repl/oplog/oplogreader.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

Counter64 readersCreatedCounter;
ServerStatusMetricField<Counter64> readersCreatedMetric("repl.network.readersCreated", &readersCreatedCounter);

bool isAuthEnabled() {
    AuthorizationManager* const manager = getGlobalAuthorizationManagerIfInstalled();
    return manager && manager->isAuthEnabled();
}

}  // namespace

bool authenticateForReplication(DBClientWithCommands* conn) {
    if (!isAuthEnabled())
        return true;
    if (!isInternalAuthSet())
        return false;
    return authenticateInternalUser(conn);
}

bool replHandshake(DBClientConnection* conn, const BSONObj& identity) {
    BSONObjBuilder cmd;
    cmd.appendAs(identity.getField("_id"), "handshake");
    if (ReplSetServices* const rs = replSetServices()) {
        cmd.append("member", static_cast<int>(rs->selfId()));
        cmd.append("config", rs->myConfig());
    }
    BSONObj res;
    const bool ok = conn->runCommand("admin", cmd.obj(), res);
    if (ok) {
        LOG(1) << "replHandshake res not: " << ok << " res: " << res;
    } else {
        log() << "replHandshake res not: " << ok << " res: " << res;
    }
    return true;
}

OplogReader::OplogReader() {
    readersCreatedCounter.increment();
}

OplogReader::~OplogReader() {
    resetConnection();
}

const Counter64& OplogReader::readersCreated() {
    return readersCreatedCounter;
}

bool OplogReader::openConnection(const std::string& host) {
    if (_conn)
        return true;
    _conn = std::make_shared<DBClientConnection>(false, nullptr, kSocketTimeoutSeconds);
    std::string errmsg;
    bool connected = false;
    try {
        connected = _conn->connect(HostAndPort(host), errmsg);
    } catch (const DBException& e) {
        errmsg = e.toString();
    }
    if (connected && authenticateForReplication(_conn.get()))
        return true;
    resetConnection();
    log() << "repl: " << errmsg;
    return false;
}

bool OplogReader::connect(const std::string& host) {
    return _conn || openConnection(host);
}

bool OplogReader::connectAndHandshake(const std::string& host, const BSONObj& identity) {
    if (_conn)
        return true;
    if (!openConnection(host))
        return false;
    return replHandshake(_conn.get(), identity);
}

bool OplogReader::connectAsChainedMember(const OID& rid, int memberId, const std::string& host) {
    if (_conn)
        return true;
    if (!openConnection(host))
        return false;
    log() << "handshake between " << memberId << " and " << host;
    return sendChainedHandshake(rid, memberId);
}

bool OplogReader::sendChainedHandshake(const OID& rid, int memberId) {
    verify(_conn);
    BSONObjBuilder cmd;
    cmd.append("handshake", rid);
    if (ReplSetServices* const rs = replSetServices()) {
        const BSONObj config = rs->memberConfig(memberId);
        if (!config.isEmpty())
            cmd.append("config", config);
    }
    cmd.append("member", memberId);
    BSONObj res;
    try {
        return _conn->runCommand("admin", cmd.obj(), res);
    } catch (const DBException& e) {
        log() << "repl: chained handshake failed: " << e.toString();
        return false;
    }
}

void OplogReader::query(const std::string& ns, const BSONObj& query, int nToReturn, int nToSkip,
                        const BSONObj* fields) {
    verify(_conn);
    _cursor = _conn->query(ns, Query(query), nToReturn, nToSkip, fields, QueryOption_SlaveOk);
}

void OplogReader::tailingQuery(const std::string& ns, const BSONObj& query, const BSONObj* fields) {
    verify(!haveCursor());
    verify(_conn);
    LOG(2) << "repl: " << ns << ".find(" << query << ')';
    _cursor = _conn->query(ns, Query(query), 0, 0, fields, _tailingQueryOptions);
}

void OplogReader::tailingQueryFrom(const std::string& ns, const OpTime& t, const BSONObj* fields) {
    BSONObjBuilder gte;
    gte.appendTimestamp("$gte", t.asULL());
    BSONObjBuilder query;
    query.append("ts", gte.obj());
    tailingQuery(ns, query.obj(), fields);
}

void OplogReader::tailingQueryTimestampsFrom(const std::string& ns, const OpTime& t) {
    BSONObjBuilder fields;
    fields.append("ts", 1);
    fields.append("_id", 0);
    const BSONObj fieldsObj = fields.obj();
    tailingQueryFrom(ns, t, &fieldsObj);
}

bool OplogReader::more() {
    uassert(15910, "Doesn't have cursor for reading oplog", haveCursor());
    return _cursor->more();
}

bool OplogReader::moreInCurrentBatch() {
    uassert(15911, "Doesn't have cursor for reading oplog", haveCursor());
    return _cursor->moreInCurrentBatch();
}

BSONObj OplogReader::nextSafe() {
    uassert(15910, "Doesn't have cursor for reading oplog", haveCursor());
    return _cursor->nextSafe();
}

BSONObj OplogReader::next() {
    uassert(15910, "Doesn't have cursor for reading oplog", haveCursor());
    return _cursor->next();
}

void OplogReader::putBack(const BSONObj& doc) {
    verify(haveCursor());
    _cursor->putBack(doc.getOwned());
}

void OplogReader::peek(std::vector<BSONObj>& out, int n) {
    if (haveCursor())
        _cursor->peek(out, n);
}

bool OplogReader::awaitCapable() {
    uassert(13348, "connection died", haveCursor());
    return _cursor->hasResultFlag(ResultFlag_AwaitCapable);
}

void OplogReader::discardDeadCursor() {
    if (haveCursor() && _cursor->isDead()) {
        log() << "repl: old cursor isDead, will initiate a new one";
        resetCursor();
    }
}

void OplogReader::resetCursor() {
    _cursor.reset();
}

void OplogReader::resetConnection() {
    _cursor.reset();
    _conn.reset();
}

BSONObj OplogReader::findOne(const std::string& ns, const BSONObj& query) {
    verify(_conn);
    return _conn->findOne(ns, Query(query), nullptr, QueryOption_SlaveOk).getOwned();
}

BSONObj OplogReader::getLastOp(const std::string& ns, const BSONObj& query) {
    verify(_conn);
    Query q(query);
    q.sort(BSONObjBuilder().append("$natural", -1).obj());
    return _conn->findOne(ns, q, nullptr, QueryOption_SlaveOk).getOwned();
}

}  // namespace telvo
