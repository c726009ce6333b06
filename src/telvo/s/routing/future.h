// Future: commands started on a server now and collected later, so that a
// caller running one command on many servers (every shard of a cluster)
// lets them work in parallel. Future::spawnCommand sends the request at
// once when the connection can defer its reply, or runs the command to
// completion when it cannot; Future::CommandResult::collectReply reads the
// reply, and after a stale-configuration answer refreshes the connection's
// shard version and sends the command again, a bounded number of times.
//
// A CommandResult is owned through the shared pointer spawnCommand returns
// (its count is atomic) and is used by one thread at a time. A connection
// the caller passes is not owned and must outlive the result; without one
// the result borrows a pooled connection to the server and hands it back
// once the reply has been read.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DBClientBase;
class DBClientCursor;
class ScopedDbConnection;

class Future {
public:
    class CommandResult {
    public:
        CommandResult(const std::string& server, const std::string& db, const BSONObj& cmd, int options,
                      DBClientBase* conn);
        ~CommandResult();
        CommandResult(const CommandResult&) = delete;
        CommandResult& operator=(const CommandResult&) = delete;

        // Waits for and reads the reply, at most maxAttempts receives:
        // whether its "ok" is true. A stale-configuration answer that
        // outlasts the attempts escapes as RecvStaleConfigException, also
        // (with the server named) when the connection takes no versions.
        bool collectReply(int maxAttempts);

        // The reply document, empty until one has been read.
        const BSONObj& result() const {
            return _reply;
        }
        bool isOk() const {
            return _isOk;
        }
        bool isDone() const {
            return _isDone;
        }

    private:
        // Sends the command ("part 1"); failures are logged and conclude
        // the result with _isOk false.
        void startCommand();

        std::string _serverAddress;
        std::string _dbName;
        int _queryOptions;
        BSONObj _command;
        DBClientBase* _conn;
        std::unique_ptr<ScopedDbConnection> _ownedConn;
        std::unique_ptr<DBClientCursor> _replyCursor;
        BSONObj _reply;
        bool _isOk = false;
        bool _isDone = false;
    };

    // Starts cmd on db through conn, or through a pooled connection to
    // server when conn is null. Failures of the start are recorded in the
    // result, not thrown.
    static std::shared_ptr<CommandResult> spawnCommand(const std::string& server, const std::string& db,
                                                       const BSONObj& cmd, int options,
                                                       DBClientBase* conn = nullptr);
};

}  // namespace telvo
