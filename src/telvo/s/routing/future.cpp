/*
 * Splits a command into a send and a later wait. Constructing a CommandResult runs startCommand,
 * which sends through a lazy cursor or, without lazy support, runs the command to its end and sets
 * _isDone. collectReply finishes the lazy cursor and stores the document in _reply; a stale answer
 * passes through the version manager and back into startCommand. Once _isDone is set, collectReply
 * only repeats _isOk.
 */
#include "telvo/s/routing/future.h"

#include <exception>

#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/version_manager.h"

namespace telvo {

Future::CommandResult::CommandResult(const std::string& server, const std::string& db, const BSONObj& cmd,
                                     int options, DBClientBase* conn)
    : _serverAddress(server), _dbName(db), _queryOptions(options), _command(cmd), _conn(conn) {
    startCommand();
}

Future::CommandResult::~CommandResult() {
    // The cursor was made on the connection, so it is released first and the borrowed connection
    // last.
    _reply = BSONObj();
    _replyCursor.reset();
    _ownedConn.reset();
}

void Future::CommandResult::startCommand() {
    try {
        // On a resend _conn is already set, so the same connection carries the command again.
        if (!_conn) {
            _ownedConn = std::make_unique<ScopedDbConnection>(_serverAddress, 0);
            _conn = _ownedConn->get();
        }
        if (_conn->lazySupported()) {
            _replyCursor = std::make_unique<DBClientCursor>(_conn, _dbName + ".$cmd", _command, -1, 0, nullptr,
                                                            _queryOptions, 0);
            _replyCursor->initLazy(false);
        } else {
            // Set before the call: _replyCursor stays null on this path, and collectReply must
            // return before it would use it.
            _isDone = true;
            _isOk = _conn->runCommand(_dbName, _command, _reply, _queryOptions);
        }
    } catch (const std::exception& e) {
        error() << "Future::spawnCommand (part 1) exception: " << e.what();
        _isOk = false;
        _isDone = true;
    }
}

bool Future::CommandResult::collectReply(int maxAttempts) {
    if (_isDone)
        return _isOk;
    _isOk = false;
    // With maxAttempts of zero or less the loop is skipped, and the result concludes as false with
    // nothing read.
    for (int attempt = 1; attempt <= maxAttempts; attempt++) {
        try {
            bool retry = false;
            const bool finished = _replyCursor->finishLazyInit(retry);
            if (_ownedConn)
                _ownedConn->done();
            // These checks throw inside the try, so the std::exception handler below logs them and
            // the result becomes false; they do not reach the caller.
            uassert(14812, "Error running command on server: " + _serverAddress, finished);
            massert(14813, "Command returned nothing", _replyCursor->more());
            _reply = _replyCursor->nextSafe();
            _isOk = _reply.getField("ok").trueValue();
            break;
        } catch (const RecvStaleConfigException& e) {
            VersionManager& versions = versionManager();
            // A shard's answer must not fail an internal check: on a
            // connection that takes no versions there is nothing to
            // refresh, and the stale answer is the outcome.
            if (!versions.isVersionableCB(_conn)) {
                error() << "Future::spawnCommand (part 2) stale config exception from "
                        << _conn->getServerAddress() << " on a connection without versions" << causedBy(e);
                RecvStaleConfigException unversionable(e);
                unversionable.addContext("stale config reply from " + _conn->getServerAddress() +
                                         " on a connection without versions");
                throw unversionable;
            }
            const std::string staleNS = e.getns().empty() ? _dbName : e.getns();
            // An exception thrown from this handler leaves collectReply directly, because the
            // handler after it guards only the try block.
            if (attempt >= maxAttempts) {
                error() << "Future::spawnCommand (part 2) stale config exception" << causedBy(e);
                throw e;
            }
            // Early attempts only recheck the connection's version; the namespace refresh starts
            // halfway. With maxAttempts 4, attempt 1 skips it, attempts 2 and 3 refresh, and
            // attempt 4 has already thrown above. With 2, attempt 1 refreshes.
            if (attempt >= maxAttempts / 2 && !versions.refreshNamespaceCB(staleNS)) {
                error() << "Future::spawnCommand (part 2) no config detected" << causedBy(e);
                throw e;
            }
            // An exception without a namespace leaves the bare database name here, which names no
            // collection to check, so the command is resent without a version check.
            if (nsCollectionPart(staleNS).empty()) {
                warning() << "no collection namespace in stale config exception "
                          << "for lazy command " << _command << ", could not refresh " << staleNS;
            } else {
                versions.checkShardVersionCB(_conn, staleNS, false, 1);
            }
            LOG(attempt == 1 ? 1 : 0) << "retrying lazy command" << causedBy(e);
            verify(_conn->lazySupported());
            _isDone = false;
            startCommand();
            // A retry that could not even be sent has concluded; waiting on
            // the previous, answered request would never end.
            if (_isDone)
                return _isOk;
        } catch (const std::exception& e) {
            error() << "Future::spawnCommand (part 2) exception: " << causedBy(e);
            break;
        }
    }
    _isDone = true;
    return _isOk;
}

std::shared_ptr<Future::CommandResult> Future::spawnCommand(const std::string& server, const std::string& db,
                                                            const BSONObj& cmd, int options,
                                                            DBClientBase* conn) {
    return std::make_shared<CommandResult>(server, db, cmd, options, conn);
}

}  // namespace telvo
