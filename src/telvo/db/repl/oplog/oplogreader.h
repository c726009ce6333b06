// OplogReader: the client side of a replication stream. It holds one
// connection to a replication source (a master of the master/slave scheme,
// a replica-set sync source) and at most one open cursor on that source,
// normally a tailable, await-data cursor that follows the source's oplog
// from a given time. It connects with a 30-second socket time-out,
// authenticates as the cluster's internal user when authorization is on,
// and introduces this server with the "handshake" command.
//
// Everything a reader returns comes from another process and is untrusted:
// the reader hands the documents on as the connection received them (the
// connection has checked their framing); the callers check their fields.
//
// An OplogReader belongs to one thread at a time and has no lock; only the
// process-wide count of readers created ("repl.network.readersCreated") is
// shared, and it is atomic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/util/counter.h"

namespace telvo {

class OplogReader {
public:
    // slave-ok (4) + tailable (2) + oplog replay (8) + await data (32).
    static constexpr int kTailingQueryOptions = 46;
    // The socket time-out of a reader's connection, in seconds.
    static constexpr double kSocketTimeoutSeconds = 30;

    OplogReader();
    ~OplogReader();
    OplogReader(const OplogReader&) = delete;
    OplogReader& operator=(const OplogReader&) = delete;

    // Each connect operation answers true at once when a connection exists.
    bool connect(const std::string& host);
    // connect, then replHandshake with the identity document's "_id".
    bool connectAndHandshake(const std::string& host, const BSONObj& identity);
    // connect, then the handshake on behalf of the member memberId further
    // down a sync chain, identified by rid; false when that handshake fails.
    bool connectAsChainedMember(const OID& rid, int memberId, const std::string& host);
    // The handshake on behalf of a chained member over the open connection.
    bool sendChainedHandshake(const OID& rid, int memberId);

    // A plain query with the slave-ok option, replacing the cursor.
    void query(const std::string& ns, const BSONObj& query, int nToReturn, int nToSkip,
               const BSONObj* fields = nullptr);
    // A tailing query (the options above) returning all, skipping none;
    // internal assertion "!haveCursor()" when a cursor is open.
    void tailingQuery(const std::string& ns, const BSONObj& query, const BSONObj* fields = nullptr);
    // tailingQuery with {ts: {$gte: t}}.
    void tailingQueryFrom(const std::string& ns, const OpTime& t, const BSONObj* fields = nullptr);
    // tailingQueryFrom with the fields {ts: 1, _id: 0}.
    void tailingQueryTimestampsFrom(const std::string& ns, const OpTime& t);

    // UserException 15910 "Doesn't have cursor for reading oplog" without a
    // cursor.
    bool more();
    // Whether the current reply still holds a document; 15911 without a
    // cursor.
    bool moreInCurrentBatch();
    // The next document; an error document of the source throws.
    BSONObj nextSafe();
    // The next document without the error check.
    BSONObj next();
    // The next next() returns an owned copy of doc.
    void putBack(const BSONObj& doc);
    // Up to n unconsumed documents of the current reply, not consumed.
    void peek(std::vector<BSONObj>& out, int n);
    // Whether the source's last reply carried the await-capable flag; 13348
    // "connection died" without a cursor.
    bool awaitCapable();

    // Drops a cursor that the source reported dead.
    void discardDeadCursor();
    void resetCursor();
    // Drops the cursor, then the connection.
    void resetConnection();

    bool haveCursor() const {
        return _cursor != nullptr;
    }
    // Null when not connected.
    DBClientConnection* conn() const {
        return _conn.get();
    }

    // The first match with the slave-ok option, or the empty document.
    BSONObj findOne(const std::string& ns, const BSONObj& query);
    // The newest document of ns matching query (sorted {$natural: -1}).
    BSONObj getLastOp(const std::string& ns, const BSONObj& query = BSONObj());

    // The number of OplogReaders created in this process.
    static const Counter64& readersCreated();

    // How tailing queries are sent; the options above unless changed.
    void setTailingQueryOptions(int options) {
        _tailingQueryOptions = options;
    }
    int tailingQueryOptions() const {
        return _tailingQueryOptions;
    }

private:
    bool openConnection(const std::string& host);

    std::shared_ptr<DBClientConnection> _conn;
    std::shared_ptr<DBClientCursor> _cursor;
    int _tailingQueryOptions = kTailingQueryOptions;
};

// Sends this server's handshake over conn: "handshake" is the "_id" of the
// identity document, and in replica-set mode "member" and "config" follow.
// The reply is logged; always true, so that a source that does not know the
// command can still be read.
bool replHandshake(DBClientConnection* conn, const BSONObj& identity);

// True when authorization is off; false when it is on and the internal
// user's parameters have not been set; otherwise whether the connection
// authenticated as the internal user.
bool authenticateForReplication(DBClientWithCommands* conn);

}  // namespace telvo
