/*
 * Presents several servers as one connection by sending every write to all of them and every read
 * to the first that answers. A write runs in three steps: prepare checks that each server is
 * reachable and free of errors, writeToAll sends the write in list order, and fsync collects one
 * getlasterror reply per server. Those replies stay in _lastErrors, where update compares them and
 * getLastErrorDetailed reads them. _conns, _hostStrings and, after fsync, _lastErrors are matched
 * by index. With a single server the main operations go straight to that connection, without these
 * steps.
 */
#include "telvo/client/syncclusterconnection.h"

#include <exception>
#include <stdexcept>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/message.h"

namespace telvo {

namespace {

// Only the constructor from comma-separated text checks this count; the one from a host list
// accepts one server or more.
constexpr int kSyncClusterServerCount = 3;

// The servers' "n" as the consistency check compares them.
int syncClusterReplyCount(const BSONObj& reply) {
    return reply.getField("n").numberInt();
}

// A command is named by its first field: {ping: 1} gives "ping", and an empty query gives an empty
// name.
std::string syncClusterFirstFieldName(const BSONObj& query) {
    return query.isEmpty() ? std::string() : std::string(query.firstElement().fieldName());
}

BSONObj syncClusterFsyncCommand() {
    BSONObjBuilder b;
    b.append("getlasterror", 1);
    b.append("fsync", 1);
    return b.obj();
}

std::string syncClusterJoinHosts(const std::vector<std::string>& hosts) {
    std::string out;
    for (const std::string& h : hosts)
        out += (out.empty() ? "" : ",") + h;
    return out;
}

}  // namespace

UpdateNotTheSame::UpdateNotTheSame(int code, const std::string& msg, const std::vector<std::string>& addrs,
                                   const std::vector<BSONObj>& lastErrors)
    : UserException(code, msg), _addrs(addrs), _lastErrors(lastErrors) {
    // The two lists are read in pairs, address i with reply i, so they must be equally long.
    verify(_addrs.size() == _lastErrors.size());
}

SyncClusterConnection::SyncClusterConnection(const std::vector<HostAndPort>& hosts, double socketTimeout)
    : _soTimeout(socketTimeout) {
    // An empty list would leave every write and the consistency check
    // reading a server that does not exist.
    uassert(8004, "SyncClusterConnection needs at least one server", !hosts.empty());
    for (const HostAndPort& h : hosts)
        _serverList += (_serverList.empty() ? "" : ",") + h.toString(true);
    for (const HostAndPort& h : hosts)
        connectServer(h.toString(true));
}

// Each comma ends one host and the text after the last comma is the final one, so "a:1,b:1,c:1"
// connects twice in the loop and once after it. The count is checked only after all connects, so
// "a:1,b:1" contacts both servers before it fails with 8004.
SyncClusterConnection::SyncClusterConnection(const std::string& commaSeparated, double socketTimeout)
    : _serverList(commaSeparated), _soTimeout(socketTimeout) {
    std::string rest = commaSeparated;
    for (std::string::size_type comma; (comma = rest.find(',')) != std::string::npos;) {
        connectServer(rest.substr(0, comma));
        rest = rest.substr(comma + 1);
    }
    connectServer(rest);
    uassert(8004, "SyncClusterConnection needs 3 servers", _conns.size() == kSyncClusterServerCount);
}

SyncClusterConnection::SyncClusterConnection(const std::string& a, const std::string& b, const std::string& c,
                                             double socketTimeout)
    : _serverList(a + "," + b + "," + c), _soTimeout(socketTimeout) {
    connectServer(a);
    connectServer(b);
    connectServer(c);
}

SyncClusterConnection::SyncClusterConnection(const SyncClusterConnection& other) : DBClientBase() {
    (void)other;
    // Copying compiles but fails at run time: the connections are held by unique_ptr and cannot be
    // shared with a copy.
    verify(false);
}

SyncClusterConnection::~SyncClusterConnection() {
    for (auto& conn : _conns)
        conn.reset();
}

void SyncClusterConnection::connectServer(const std::string& host) {
    log() << "SyncClusterConnection connecting to [" << host << "]";
    auto conn = std::make_unique<DBClientConnection>(true, nullptr, 0);
    conn->setRunCommandHook(_runCommandHook);
    conn->setPostRunCommandHook(_postRunCommandHook);
    conn->setSoTimeout(_soTimeout);
    const HostAndPort server(host);
    std::string errmsg;
    // A failed connect is only logged and the connection is kept, so one server being down does
    // not stop construction. The list also keeps its full length; a write finds the problem in
    // prepare, and a read moves on to the next server.
    if (!conn->connect(server, errmsg))
        log() << "SyncClusterConnection connect fail to: " << host << " errmsg: " << errmsg;
    // Both lists grow together and only here, which keeps host i and connection i in step.
    _hostStrings.push_back(host);
    _conns.push_back(std::move(conn));
}

// Asks every server even after one has failed, so that errmsg names all the bad ones, each as "
// server:error". It runs before anything is sent, so a failure here means that no server has
// received the write.
bool SyncClusterConnection::prepare(std::string& errmsg) {
    _lastErrors.clear();
    errmsg = "";
    bool ready = true;
    for (auto& conn : _conns) {
        std::string error;
        try {
            conn->simpleCommand("admin", nullptr, "resetError");
            error = conn->getLastError("admin", true, false, 0, 0);
        } catch (const DBException& e) {
            // An exception becomes plain text, so an unreachable server and one that reports an
            // error are handled alike below.
            error = e.toString();
        }
        if (!error.empty()) {
            ready = false;
            errmsg += " " + conn->toString() + ":" + error;
        }
    }
    return ready;
}

void SyncClusterConnection::prepareOrThrow(int code, const std::string& prefix) {
    _lastErrors.clear();
    std::string errmsg;
    if (!prepare(errmsg))
        throw UserException(code, prefix + errmsg);
}

// Sends the write in list order and stops at the first exception; there is no rollback. With hosts
// a, b, c and a failure on b, the log says written on [a], not written on [b,c]. Callers run
// prepareOrThrow first to make such a split less likely, and fsync afterwards.
void SyncClusterConnection::writeToAll(const std::string& what,
                                       const std::function<void(DBClientConnection&)>& write,
                                       bool rethrowAsPlain) {
    for (std::size_t i = 0; i < _conns.size(); i++) {
        try {
            write(*_conns[i]);
        } catch (const std::exception& e) {
            // The servers now differ: say which ones hold the write.
            const std::vector<std::string> written(_hostStrings.begin(), _hostStrings.begin() + i);
            const std::vector<std::string> notWritten(_hostStrings.begin() + i, _hostStrings.end());
            error() << "SyncClusterConnection " << what << " failed on " << _hostStrings[i]
                    << ", written on [" << syncClusterJoinHosts(written) << "], not written on ["
                    << syncClusterJoinHosts(notWritten) << "]" << causedBy(e);
            // The plain form keeps only the text and loses the exception's type and code; update
            // is the caller that asks for it. Otherwise the bare throw passes on the original
            // object.
            if (rethrowAsPlain)
                throw std::runtime_error(e.what());
            throw;
        }
    }
}

// Sends getlasterror with fsync to every server on the connection that carried the write, and
// throws 8001 if any reply is not accepted. All servers are asked before any reply is judged.
void SyncClusterConnection::fsync() {
    _lastErrors.clear();
    std::vector<std::string> errors;
    for (auto& conn : _conns) {
        BSONObj reply;
        std::string error;
        try {
            if (!conn->runCommand("admin", syncClusterFsyncCommand(), reply, 0))
                error = "cmd failed: ";
        } catch (const std::exception& e) {
            error += e.what();
        } catch (...) {
            error += "unknown failure";
        }
        // An entry is added even when the call threw, in which case the reply may be empty;
        // skipping it would shift the replies of the later servers to the wrong index.
        _lastErrors.push_back(reply.getOwned());
        errors.push_back(error);
    }
    verify(_lastErrors.size() == errors.size() && _lastErrors.size() == _conns.size());

    std::string failures;
    for (std::size_t i = 0; i < _lastErrors.size(); i++) {
        const BSONObj& reply = _lastErrors[i];
        if (reply.getField("ok").trueValue()) {
            const BSONElement files = reply.getField("fsyncFiles");
            const BSONElement syncMillis = reply.getField("syncMillis");
            // A reply with a true "ok" is refused only if syncMillis is a negative number and
            // neither a positive fsyncFiles nor "waited" is there. For example {ok: 1, syncMillis:
            // -1} counts as a failure, while {ok: 1, fsyncFiles: 2} and a bare {ok: 1} pass.
            if ((files.isNumber() && files.numberInt() > 0) || reply.hasFieldNamed("waited") ||
                !syncMillis.isNumber() || syncMillis.numberDouble() >= 0)
                continue;
        }
        failures += _conns[i]->toString() + ": " + reply.toString() + " " + errors[i];
    }
    // _lastErrors stays filled when this throws, so getLastErrorDetailed can still return the
    // first server's reply.
    if (!failures.empty())
        throw UserException(8001, "SyncClusterConnection write op failed: " + failures);
}

void SyncClusterConnection::insert(const std::string& ns, BSONObj obj, int flags) {
    if (singleServer())
        return _conns[0]->insert(ns, obj, flags);
    // Each server receives the document on its own, so the _id must be fixed before sending for
    // the copies to agree. Index entries in system.indexes are exempt.
    uassert(13119, "SyncClusterConnection::insert obj has to have an _id: " + obj.toString(),
            nsStrictCollectionPart(ns) == "system.indexes" || obj.hasFieldNamed("_id"));
    prepareOrThrow(8003, "SyncClusterConnection::insert prepare failed: ");
    writeToAll("insert", [&](DBClientConnection& conn) { conn.insert(ns, obj, flags); });
    fsync();
}

void SyncClusterConnection::insert(const std::string& ns, const std::vector<BSONObj>& v, int flags) {
    // A batch of one takes the other overload, so its errors carry 13119 or 8003 instead of 16743
    // or 16744, and system.indexes is exempt from the _id check only there.
    if (v.size() == 1)
        return insert(ns, v[0], flags);
    if (singleServer())
        return _conns[0]->insert(ns, v, flags);
    // The whole batch is checked before the first document is sent, so a missing _id in the last
    // one leaves the servers untouched.
    for (const BSONObj& doc : v)
        uassert(16743, "SyncClusterConnection::insert (batched) obj misses an _id: " + doc.jsonString(Extended),
                doc.hasFieldNamed("_id"));
    prepareOrThrow(16744, "SyncClusterConnection::insert (batched) prepare failed: ");
    writeToAll("insert", [&](DBClientConnection& conn) {
        for (const BSONObj& doc : v) {
            conn.insert(ns, doc, flags);
            // Waits for a reply after each document, so a batch of 5 on 3 servers makes 15 inserts
            // and 15 of these round trips before the final fsync.
            conn.getLastErrorDetailed("admin");
        }
    });
    fsync();
}

void SyncClusterConnection::remove(const std::string& ns, Query query, int flags) {
    if (singleServer())
        return _conns[0]->remove(ns, query, flags);
    prepareOrThrow(8020, "SyncClusterConnection::remove prepare failed: ");
    writeToAll("remove", [&](DBClientConnection& conn) { conn.remove(ns, query, flags); });
    fsync();
}

void SyncClusterConnection::say(Message& toSend, bool isRetry, std::string* actualServer) {
    (void)isRetry;
    (void)actualServer;
    if (singleServer())
        return _conns[0]->say(toSend);
    // The operation inside the message is not looked at: whatever is sent by this path is treated
    // as a write and goes to every server.
    prepareOrThrow(13397, "SyncClusterConnection::say prepare failed: ");
    writeToAll("say", [&](DBClientConnection& conn) { conn.say(toSend); });
    fsync();
}

void SyncClusterConnection::update(const std::string& ns, Query query, BSONObj obj, int flags) {
    if (singleServer())
        return _conns[0]->update(ns, query, obj, flags);
    // An upsert may insert, and as with insert, the servers would then need the same _id from the
    // query.
    if (flags & UpdateOption_Upsert)
        uassert(13120, "SyncClusterConnection::update upsert query needs _id", query.obj.hasFieldNamed("_id"));

    if (getWriteConcern() == 0) {
        // Unacknowledged: every server still gets the update, but a server
        // that failed leaves the others ahead of it, which the caller must
        // hear of.
        std::string firstFailure;
        std::vector<std::string> written, notWritten;
        // Unlike writeToAll this loop goes on after a failure, and no prepare, fsync or comparison
        // of counts takes place. The first failure's text is what the caller gets.
        for (std::size_t i = 0; i < _conns.size(); i++) {
            try {
                _conns[i]->update(ns, query, obj, flags);
                written.push_back(_hostStrings[i]);
            } catch (const std::exception& e) {
                notWritten.push_back(_hostStrings[i]);
                if (firstFailure.empty())
                    firstFailure = e.what();
            }
        }
        if (!notWritten.empty()) {
            error() << "SyncClusterConnection update failed, written on [" << syncClusterJoinHosts(written)
                    << "], not written on [" << syncClusterJoinHosts(notWritten) << "]"
                    << causedBy(firstFailure);
            throw std::runtime_error(firstFailure);
        }
        return;
    }

    prepareOrThrow(8005, "SyncClusterConnection::update prepare failed: ");
    writeToAll("update", [&](DBClientConnection& conn) { conn.update(ns, query, obj, flags); }, true);
    fsync();

    // The comparison needs at least two replies; the single-server case has returned above.
    verify(_lastErrors.size() > 1);
    const int firstCount = syncClusterReplyCount(_lastErrors[0]);
    for (std::size_t i = 1; i < _lastErrors.size(); i++) {
        if (syncClusterReplyCount(_lastErrors[i]) == firstCount)
            continue;
        // Counts of 1, 1, 0 fail at the third server, and the message shows the first reply as
        // gle1 and the third as gle2. The update has already been applied by then and is not
        // undone; the exception carries all hosts and replies so that the caller can tell them
        // apart.
        throw UpdateNotTheSame(8017,
                               "update not consistent  ns: " + ns + " query: " + query.obj.toString() +
                                   " update: " + obj.toString() + " gle1: " + _lastErrors[0].toString() +
                                   " gle2: " + _lastErrors[i].toString(),
                               _hostStrings, _lastErrors);
    }
}

// Learns a command's lock type by running it with help set, and caches the answer by name. Callers
// take a value above 0 as a write. The mutex is not held during the round trip, so two threads may
// ask for the same command at once; the later answer simply overwrites the earlier.
int SyncClusterConnection::commandLockType(const std::string& commandName) {
    {
        mutex::Guard lk(_lockTypesMutex);
        auto found = _commandLockTypes.find(commandName);
        if (found != _commandLockTypes.end())
            return found->second;
    }
    BSONObjBuilder help;
    help.append(commandName, "1");
    help.append("help", 1);
    BSONObj info;
    // A failed help request throws before the store below, so nothing is cached and the next call
    // asks again.
    uassert(13053, "help failed: " + info.toString(), commandFirstAvailable("admin", help.obj(), info, 0));
    const int lockType = info.getField("lockType").numberInt();
    mutex::Guard lk(_lockTypesMutex);
    _commandLockTypes[commandName] = lockType;
    return lockType;
}

bool SyncClusterConnection::isWriteCommand(const std::string& ns, const BSONObj& query) {
    // The namespace test comes first, so ordinary queries never cost a help request.
    return ns.find(".$cmd") != std::string::npos && commandLockType(syncClusterFirstFieldName(query)) > 0;
}

// Tries the servers in list order and returns the first cursor. A null cursor and an exception
// both mean moving on, each with a log line; a cursor that carries an error document counts as an
// answer. 8002 is thrown when no server is left.
std::unique_ptr<DBClientCursor> SyncClusterConnection::queryFirstAvailable(
    const std::string& ns, const BSONObj& query, int nToReturn, int nToSkip, const BSONObj* fieldsToReturn,
    int queryOptions, int batchSize) {
    for (auto& conn : _conns) {
        try {
            std::unique_ptr<DBClientCursor> cursor =
                conn->query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize);
            if (cursor)
                return cursor;
            log() << "query failed to: " << conn->toString() << " no data";
        } catch (const std::exception& e) {
            log() << "query failed to: " << conn->toString() << " exception: " << e.what();
        } catch (...) {
            log() << "query failed to: " << conn->toString() << " exception";
        }
    }
    throw UserException(8002, "all servers down/unreachable when querying: " + _serverList);
}

bool SyncClusterConnection::commandFirstAvailable(const std::string& db, const BSONObj& command, BSONObj& info,
                                                  int options) {
    std::unique_ptr<DBClientCursor> cursor =
        queryFirstAvailable(db + ".$cmd", command, 1, 0, nullptr, options, 0);
    // The reply is copied because the cursor it came from is destroyed on return. A cursor without
    // documents gives an empty info, and so false.
    info = cursor->more() ? cursor->next().getOwned() : BSONObj();
    return info.getField("ok").trueValue();
}

std::unique_ptr<DBClientCursor> SyncClusterConnection::query(const std::string& ns, Query query, int nToReturn,
                                                             int nToSkip, const BSONObj* fieldsToReturn,
                                                             int queryOptions, int batchSize) {
    if (singleServer())
        return _conns[0]->query(ns, query, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize);
    // Forgets the replies of the last write, so a getLastErrorDetailed after this query does not
    // return them.
    _lastErrors.clear();
    if (ns.find(".$cmd") != std::string::npos) {
        const std::string name = syncClusterFirstFieldName(query.obj);
        // This path reaches one server only, so a command that writes is refused here; findOne is
        // the way to run it on all of them.
        uassert(13054, "write $cmd not supported in SyncClusterConnection::query for:" + name,
                commandLockType(name) <= 0);
    }
    return queryFirstAvailable(ns, query.obj, nToReturn, nToSkip, fieldsToReturn, queryOptions, batchSize);
}

BSONObj SyncClusterConnection::findOne(const std::string& ns, const Query& query, const BSONObj* fieldsToReturn,
                                       int queryOptions) {
    if (singleServer())
        return _conns[0]->findOne(ns, query, fieldsToReturn, queryOptions);
    // Reads and commands that take no write lock keep the base class's path; the steps below are
    // for write commands.
    if (!isWriteCommand(ns, query.obj))
        return DBClientBase::findOne(ns, query, fieldsToReturn, queryOptions);

    prepareOrThrow(13104, "SyncClusterConnection::findOne prepare failed: ");
    std::vector<BSONObj> replies;
    writeToAll("command " + syncClusterFirstFieldName(query.obj), [&](DBClientConnection& conn) {
        // writeToAll throws at the first failure, so past it there is exactly one reply per
        // connection, in the same order.
        replies.push_back(conn.findOne(ns, query, nullptr, queryOptions).getOwned());
    });
    fsync();
    // Replies are judged only after the command ran on every server and fsync passed: one with a
    // false "ok" does not keep the others from running it.
    for (std::size_t i = 0; i < replies.size(); i++) {
        if (replies[i].getField("ok").trueValue())
            continue;
        throw UserException(13105, "write $cmd failed on a node: " + replies[i].jsonString(Extended) + " " +
                                       _conns[i]->toString() + " ns: " + ns + " cmd: " + query.obj.toString());
    }
    // The replies are not compared with each other; the caller sees the first server's.
    return replies[0];
}

std::unique_ptr<DBClientCursor> SyncClusterConnection::getMore(const std::string& ns, long long cursorId,
                                                               int nToReturn, int options) {
    (void)ns;
    (void)cursorId;
    (void)nToReturn;
    (void)options;
    uassertFailed(10022, "SyncClusterConnection::getMore not supported yet");
}

BSONObj SyncClusterConnection::getLastErrorDetailed(bool fsync, bool j, int w, int wtimeout) {
    return getLastErrorDetailed("admin", fsync, j, w, wtimeout);
}

BSONObj SyncClusterConnection::getLastErrorDetailed(const std::string& db, bool fsync, bool j, int w,
                                                    int wtimeout) {
    if (singleServer())
        return _conns[0]->getLastErrorDetailed(db, fsync, j, w, wtimeout);
    // After a write through this class the stored reply of the first server is returned, and
    // fsync, j, w and wtimeout have no effect. Only with nothing stored is the base class asked.
    if (!_lastErrors.empty())
        return _lastErrors[0];
    return DBClientBase::getLastErrorDetailed(db, fsync, j, w, wtimeout);
}

std::string SyncClusterConnection::toString() const {
    std::string out = "SyncClusterConnection  [";
    for (std::size_t i = 0; i < _conns.size(); i++)
        out += (i ? "," : "") + (_conns[i] ? _conns[i]->toString() : std::string("(no conn)"));
    return out + "]";
}

void SyncClusterConnection::setRunCommandHook(RunCommandHook func) {
    for (auto& conn : _conns)
        conn->setRunCommandHook(func);
    // The hook is moved only after every connection got its copy; moving it earlier would hand an
    // empty hook to the rest.
    DBClientBase::setRunCommandHook(std::move(func));
}

void SyncClusterConnection::setPostRunCommandHook(PostRunCommandHook func) {
    for (auto& conn : _conns)
        conn->setPostRunCommandHook(func);
    DBClientBase::setPostRunCommandHook(std::move(func));
}

// Logs in on each server and succeeds if at least one accepts: with two refusals out of three the
// call returns normally and the refusals appear only in the log. If none accepts, the exception
// joins all the messages with " ::and:: ".
void SyncClusterConnection::authenticate(const BSONObj& params) {
    std::string errors;
    bool accepted = false;
    for (auto& conn : _conns) {
        massert(15848, "sync cluster of sync clusters?", conn->type() != ConnectionString::SYNC);
        try {
            conn->auth(params);
            accepted = true;
        } catch (const DBException& e) {
            const std::string msg =
                "auth error on " + conn->getServerAddress() + causedBy(std::string(e.what()));
            LOG(1) << msg;
            errors += (errors.empty() ? "" : " ::and:: ") + msg;
        }
    }
    uassert(ErrorCode::AuthenticationFailed, errors, accepted);
}

bool SyncClusterConnection::isStillConnected() {
    // One lost connection is enough for false, since a write needs every server.
    for (auto& conn : _conns)
        if (!conn->isStillConnected())
            return false;
    return true;
}

void SyncClusterConnection::killCursor(long long cursorId) {
    (void)cursorId;
    // Cursors come from the connection that ran the query, and an id alone does not tell which
    // server that was.
    verify(false);
}

void SyncClusterConnection::sayPiggyBack(Message& toSend) {
    (void)toSend;
    verify(false);
}

bool SyncClusterConnection::call(Message& toSend, Message& response, bool assertOk, std::string* actualServer) {
    // The message goes to one server only, so anything but a plain query is refused; a write or a
    // command sent this way would reach the first answering server and no other.
    uassert(8006, "SyncClusterConnection::call can only be used directly for dbQuery",
            toSend.operation() == dbQuery);
    DbMessage d(toSend);
    uassert(8007, "SyncClusterConnection::call can't handle $cmd", std::string(d.getns()).find("$cmd") ==
                                                                        std::string::npos);
    for (std::size_t i = 0; i < _conns.size(); i++) {
        try {
            if (_conns[i]->call(toSend, response, assertOk, nullptr)) {
                // Only the server that answered is named; actualServer stays unchanged when all
                // fail and 8008 is thrown.
                if (actualServer)
                    *actualServer = _hostStrings[i];
                return true;
            }
            log() << "call failed to: " << _conns[i]->toString() << " no data";
        } catch (...) {
            log() << "call failed to: " << _conns[i]->toString() << " exception";
        }
    }
    throw UserException(8008, "all servers down/unreachable: " + _serverList);
}

void SyncClusterConnection::setSocketTimeoutOnAll(double seconds) {
    // The value is kept as well as passed on, because connectServer reads it for each connection
    // it makes.
    _soTimeout = seconds;
    for (auto& conn : _conns)
        conn->setSoTimeout(seconds);
}

}  // namespace telvo
