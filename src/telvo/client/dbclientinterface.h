// The client interface: the family of classes through which all code talks
// to a database server, over a socket, in-process or to a group of servers.
//
// DBClientInterface declares the data operations; DBClientWithCommands adds
// the command helpers (commands, authentication, index operations);
// DBConnector is the message transport; DBClientBase joins the two and
// implements the data operations once, in terms of wire messages and client
// cursors. Concrete clients supply the transport, toString and the few
// connection-state operations.
//
// Commands report a refused command through their result (false, 0 or the
// reply) and throw only for transport failures, malformed arguments and the
// operations that must return data. Writes report nothing: server-side
// errors are learned through the getLastError helpers.
//
// A client object and its cursors are used by one thread at a time; nothing
// here locks. The connection-id counter is process-wide and atomic. No
// helper logs passwords, digests, nonces or authentication parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/query.h"
#include "telvo/util/net/message.h"

namespace telvo {

class DBClientCursor;
class DBClientCursorBatchIterator;

// The message transport of a client.
class DBConnector {
public:
    DBConnector() = default;
    DBConnector(const DBConnector&) = delete;
    DBConnector& operator=(const DBConnector&) = delete;
    virtual ~DBConnector() = default;

    // Sends toSend and waits for its reply: false when none came.
    virtual bool call(Message& toSend, Message& response, bool assertOk = true,
                      std::string* actualServer = nullptr) = 0;
    // Sends without waiting.
    virtual void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) = 0;
    // Queues a small message to go out with the next send.
    virtual void sayPiggyBack(Message& toSend) = 0;
    // Receives the next message unasked; this transport cannot (internal
    // assertion).
    virtual bool recv(Message& m);
    // Inspects a reply's documents: sets *retry false and *targetHost empty
    // (each only when given).
    virtual void checkResponse(const char* data, int nReturned, bool* retry = nullptr,
                               std::string* targetHost = nullptr);
    // Whether replies may be received later than their request is sent.
    virtual bool lazySupported() const = 0;
};

// The data operations.
class DBClientInterface {
public:
    DBClientInterface() = default;
    DBClientInterface(const DBClientInterface&) = delete;
    DBClientInterface& operator=(const DBClientInterface&) = delete;

    // The cursor over the query's answer, null on a transport failure.
    virtual std::unique_ptr<DBClientCursor> query(const std::string& ns, Query query, int nToReturn = 0,
                                                  int nToSkip = 0, const BSONObj* fieldsToReturn = nullptr,
                                                  int queryOptions = 0, int batchSize = 0) = 0;
    virtual void insert(const std::string& ns, const std::vector<BSONObj>& v, int flags = 0) = 0;
    virtual void insert(const std::string& ns, BSONObj obj, int flags = 0) = 0;
    virtual void remove(const std::string& ns, Query query, int flags) = 0;
    virtual void remove(const std::string& ns, Query query, bool justOne = false) = 0;
    virtual void update(const std::string& ns, Query query, BSONObj obj, int flags) = 0;
    virtual void update(const std::string& ns, Query query, BSONObj obj, bool upsert = false,
                        bool multi = false) = 0;
    virtual ~DBClientInterface() = default;

    // The first matching document, or the empty document. Throws 13106 when
    // it is an error document, RecvStaleConfigException on a stale reply,
    // 10276 on a transport failure.
    virtual BSONObj findOne(const std::string& ns, const Query& query,
                            const BSONObj* fieldsToReturn = nullptr, int queryOptions = 0);
    virtual std::string getServerAddress() const = 0;
    // A cursor that continues the server's cursor cursorId, null on failure.
    virtual std::unique_ptr<DBClientCursor> getMore(const std::string& ns, long long cursorId,
                                                    int nToReturn = 0, int options = 0) = 0;

    // Appends up to nToReturn owned documents to out (see findOne).
    void findN(std::vector<BSONObj>& out, const std::string& ns, Query query, int nToReturn, int nToSkip = 0,
               const BSONObj* fieldsToReturn = nullptr, int queryOptions = 0);
};

// The database command helpers.
class DBClientWithCommands : public DBClientInterface {
public:
    using RunCommandHook = std::function<void(BSONObjBuilder*)>;
    using PostRunCommandHook = std::function<void(const BSONObj&, const std::string&)>;

    DBClientWithCommands() = default;

    // Runs cmd on dbname: whether the reply's "ok" is true; info gets the
    // reply (empty when none came).
    virtual bool runCommand(const std::string& dbname, const BSONObj& cmd, BSONObj& info, int options = 0);
    // Runs {logout: 1}; the result is not reported.
    virtual void logout(const std::string& dbname, BSONObj& info);
    // Throws 11010 "count fails:<reply>" on a refusal.
    virtual unsigned long long count(const std::string& ns, const BSONObj& query = BSONObj(), int options = 0,
                                     int limit = 0, int skip = 0);
    // isMaster is the reply's "ismaster" truth, set whatever the result.
    virtual bool isMaster(bool& isMaster, BSONObj* info = nullptr);
    virtual BSONObj getLastErrorDetailed(bool fsync = false, bool j = false, int w = 0, int wtimeout = 0);
    virtual BSONObj getLastErrorDetailed(const std::string& db, bool fsync = false, bool j = false, int w = 0,
                                         int wtimeout = 0);
    // Throws 10011 "no collection name" before sending for an empty one.
    virtual bool dropCollection(const std::string& ns, BSONObj* info = nullptr);
    // Inserts the index description and asks for its acknowledgement: true
    // when inserted, false when this client had already ensured it. A refused
    // description throws UserException CannotCreateIndex with the server's
    // error and is not remembered, so a later call tries again.
    virtual bool ensureIndex(const std::string& ns, BSONObj keys, bool unique = false,
                             const std::string& name = "", bool cache = true, bool background = false,
                             int v = -1, int ttl = 0);
    virtual void resetIndexCache();
    virtual std::unique_ptr<DBClientCursor> getIndexes(const std::string& ns);
    // Throw 10007 "dropIndex failed" / 10008 "dropIndexes failed" on a
    // refusal; 16886 for ns without '.'.
    virtual void dropIndex(const std::string& ns, const std::string& indexName);
    virtual void dropIndex(const std::string& ns, BSONObj keys);
    virtual void dropIndexes(const std::string& ns);
    // Runs the server's {reIndex: <collection>}: the server rebuilds the
    // indexes in place. A refusal throws UserException with the reply's
    // "code" (UnknownError when it has none) and "reIndex failed: <reply>".
    virtual void reIndex(const std::string& ns);
    virtual bool dropDatabase(const std::string& dbname, BSONObj* info = nullptr);
    virtual std::string toString() const = 0;
    virtual void setRunCommandHook(RunCommandHook func);
    virtual void setPostRunCommandHook(PostRunCommandHook func);
    // The hooks set above; empty when none is set.
    const RunCommandHook& getRunCommandHook() const {
        return _runCommandHook;
    }
    const PostRunCommandHook& getPostRunCommandHook() const {
        return _postRunCommandHook;
    }
    // {availablequeryoptions: 1} on "admin": its "options", 0 on a refusal.
    virtual int lookupAvailableQueryOptions();
    // Authenticates with a parameter document {mechanism, db (or
    // userSource), user, pwd[, digestPassword]}; every failure throws.
    virtual void authenticate(const BSONObj& params);

    // Calls authenticate.
    void auth(const BSONObj& params);
    // The older form: a refusal coded AuthenticationFailed (18) gives false
    // with its message in errmsg; other failures propagate.
    bool auth(const std::string& dbname, const std::string& username, const std::string& passwordText,
              std::string& errmsg, bool digestPassword = true);
    // The "TELVODB-CR" exchange: a nonce request, then the authenticate
    // command; the result and info are those of the last command run.
    bool authChallengeResponse(const std::string& dbname, const std::string& username,
                               const std::string& passwordText, BSONObj& info, bool digestPassword);
    bool authX509(const std::string& dbname, const std::string& username, BSONObj& info);
    std::string passwordDigest(const std::string& username, const std::string& clearTextPassword) const;

    bool simpleCommand(const std::string& dbname, BSONObj* info, const std::string& command);
    std::string getLastError(const std::string& db, bool fsync = false, bool j = false, int w = 0,
                             int wtimeout = 0);
    std::string getLastError(bool fsync = false, bool j = false, int w = 0, int wtimeout = 0);
    static std::string getLastErrorString(const BSONObj& info);
    BSONObj getPrevError();
    BSONObj buildCountCommand(const std::string& ns, const BSONObj& query, int options, int limit, int skip);
    bool createCollection(const std::string& ns, long long size = 0, bool capped = false, int max = 0,
                          BSONObj* info = nullptr);
    bool copyDatabase(const std::string& fromdb, const std::string& todb, const std::string& fromhost = "",
                      BSONObj* info = nullptr);
    bool setProfilingLevel(const std::string& dbname, int level, BSONObj* info = nullptr);
    bool getProfilingLevel(const std::string& dbname, int& level, BSONObj* info = nullptr);
    BSONObj mapReduce(const std::string& ns, const std::string& jsmapf, const std::string& jsreducef,
                      BSONObj query = BSONObj(), BSONObj output = inlineOutput());
    bool eval(const std::string& dbname, const std::string& jscode, BSONObj& info, BSONElement& retValue,
              BSONObj* args = nullptr);
    bool eval(const std::string& dbname, const std::string& jscode);
    // Throw 10005 / 10006 / 10065 on a refusal or a malformed answer.
    std::list<std::string> getDatabaseNames();
    // The namespaces of db without '$'; throws 10276 on a transport failure.
    std::list<std::string> getCollectionNames(const std::string& db);
    bool exists(const std::string& ns);
    // The cached answer of lookupAvailableQueryOptions.
    int availableOptions();

    // The default name of an index on keys, e.g. a_1_b_-1.
    static std::string genIndexName(const BSONObj& keys);
    static bool replyIsOk(const BSONObj& reply);
    static bool isNotMasterErrorString(const BSONElement& e);
    // {"inline": 1}: map-reduce results returned in the reply.
    static BSONObj inlineOutput();

    // The log level of the connection's own messages (connecting,
    // reconnecting); 0 by default.
    void setLogLevel(int level) {
        _logLevel = level;
    }

protected:
    std::set<std::string> _seenIndexes;
    int _logLevel = 0;
    RunCommandHook _runCommandHook;
    PostRunCommandHook _postRunCommandHook;
    int _cachedAvailableOptions = 0;
    bool _haveCachedAvailableOptions = false;
};

// The data operations over wire messages.
class DBClientBase : public DBClientWithCommands, public DBConnector {
public:
    // Lets a query run on a secondary member of a replica set.
    static constexpr int kQueryOptionSlaveOk = QueryOption_SlaveOk;

    DBClientBase();

    std::unique_ptr<DBClientCursor> query(const std::string& ns, Query query, int nToReturn = 0,
                                          int nToSkip = 0, const BSONObj* fieldsToReturn = nullptr,
                                          int queryOptions = 0, int batchSize = 0) override;
    std::unique_ptr<DBClientCursor> getMore(const std::string& ns, long long cursorId, int nToReturn = 0,
                                            int options = 0) override;
    void insert(const std::string& ns, const std::vector<BSONObj>& v, int flags = 0) override;
    void insert(const std::string& ns, BSONObj obj, int flags = 0) override;
    void remove(const std::string& ns, Query query, int flags) override;
    void remove(const std::string& ns, Query query, bool justOne = false) override;
    void update(const std::string& ns, Query query, BSONObj obj, int flags) override;
    void update(const std::string& ns, Query query, BSONObj obj, bool upsert = false,
                bool multi = false) override;

    // The batch form throws 16090 when the query yields no cursor; both
    // answer the number of documents handed to f.
    virtual unsigned long long query(std::function<void(DBClientCursorBatchIterator&)> f,
                                     const std::string& ns, Query query,
                                     const BSONObj* fieldsToReturn = nullptr, int queryOptions = 0);
    virtual unsigned long long query(std::function<void(const BSONObj&)> f, const std::string& ns,
                                     Query query, const BSONObj* fieldsToReturn = nullptr,
                                     int queryOptions = 0);
    virtual bool isFailed() const = 0;
    virtual bool isStillConnected() = 0;
    virtual void killCursor(long long cursorId) = 0;
    virtual bool callRead(Message& toSend, Message& response) = 0;
    virtual ConnectionString::ConnectionType type() const = 0;
    // Seconds, 0 meaning none.
    virtual double getSoTimeout() const = 0;
    // Microseconds; all bits set when there is no socket.
    virtual std::uint64_t getSockCreationMicroSec() const;

    long long getConnectionId() const {
        return _connectionId;
    }
    int getWriteConcern() const {
        return _writeConcern;
    }
    void setWriteConcern(int w) {
        _writeConcern = w;
    }
    // The server's range of wire versions, 0..0 until one is recorded.
    void setWireVersions(int minWireVersion, int maxWireVersion) {
        _minWireVersion = minWireVersion;
        _maxWireVersion = maxWireVersion;
    }
    int getMinWireVersion() const {
        return _minWireVersion;
    }
    int getMaxWireVersion() const {
        return _maxWireVersion;
    }

private:
    const long long _connectionId;
    int _writeConcern = 1;
    int _minWireVersion = 0;
    int _maxWireVersion = 0;
};

// The cursor side.
class DBClientCursorInterface {
public:
    DBClientCursorInterface() = default;
    DBClientCursorInterface(const DBClientCursorInterface&) = delete;
    DBClientCursorInterface& operator=(const DBClientCursorInterface&) = delete;
    virtual ~DBClientCursorInterface() = default;
    virtual bool more() = 0;
    virtual BSONObj next() = 0;
};

// The documents of a cursor's current batch, counted as they are taken.
class DBClientCursorBatchIterator {
public:
    explicit DBClientCursorBatchIterator(DBClientCursor& c) : _c(c) {}
    bool moreInCurrentBatch();
    // 13383 "BatchIterator empty" when none is left; else nextSafe's.
    BSONObj nextObject();
    int n() const {
        return _n;
    }

private:
    DBClientCursor& _c;
    int _n = 0;
};

}  // namespace telvo
