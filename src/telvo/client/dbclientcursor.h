// DBClientCursor: the client side of a server cursor. It sends the first
// request (a query, or a get-more of an existing cursor id) through its
// client, reads the replies' documents batch by batch, asks for the next
// batch while the server keeps the cursor open, and kills a cursor it still
// owns when destroyed (not during shutdown). It can also send its first
// request without waiting for the reply (lazy mode: initLazy, then
// finishLazyInit) and receive the batches an exhaust query streams.
// Documents are views into the current reply: valid while it is the batch.
//
// A tailable cursor keeps its cursor id when a reply ends a batch with id 0
// or says the cursor was not found; any other cursor is dead then (the
// not-found reply is UserException 13127 for it).
//
// Replies are untrusted: a reply shorter than its prefix is refused, and
// every document is bounded by the reply's length, whatever nReturned and the
// documents' own sizes claim (UserException ProtocolError).
//
// The client must outlive the cursor. A cursor is used by one thread at a
// time.
#pragma once

#include <atomic>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/util/net/message.h"

namespace telvo {

// Whether a cursor's kill-cursors request waits for the next message on its
// connection (on) or is sent at once (off). Process-wide; starts on.
extern std::atomic<bool> killCursorsPiggyBack;

class DBClientCursor : public DBClientCursorInterface {
public:
    // The query form; a batch size of 1 asks for batches of 2.
    DBClientCursor(DBClientBase* client, const std::string& ns, const BSONObj& query, int nToReturn,
                   int nToSkip, const BSONObj* fieldsToReturn, int queryOptions, int batchSize);
    // The get-more form, continuing cursorId.
    DBClientCursor(DBClientBase* client, const std::string& ns, long long cursorId, int nToReturn,
                   int options);
    ~DBClientCursor() override;

    // Sends the first request and reads the reply: false (logged) when the
    // transport gave none.
    bool init();
    // Sends the first request without waiting; the client must support lazy
    // replies (MsgAssertionException 15875).
    void initLazy(bool isRetry = false);
    // Receives the reply of initLazy: false when none came, with retry (and
    // the answering host) as the client's checkResponse decides. A reply
    // flagged stale is RecvStaleConfigException 9996 "stale config on lazy
    // receive", naming the answering host when the reply lacks its error
    // document.
    bool finishLazyInit(bool& retry);
    // Runs the query document as a command on the namespace's database and
    // keeps its reply document as the only batch: the command's success.
    bool initViaCommand();

    // Unread documents are left, or the server's cursor has a further
    // non-empty batch. 13348 "connection died" without a client, unless the
    // cursor is attached to a pooled host.
    bool more() override;
    // The next document; internal assertion when more() is false.
    BSONObj next() override;
    // next, but an error document ("$err" first) throws 13106.
    BSONObj nextSafe();
    // The batch size of the requests still to be sent (1 asks for 2).
    void setBatchSize(int batchSize) {
        _batchSize = batchSize == 1 ? 2 : batchSize;
    }
    void putBack(const BSONObj& o) {
        _putBack.push(o.getOwned());
    }

    // Receives the next batch an exhaust query streams without a get-more:
    // 16465 "recv failed while exhausting cursor" when none comes.
    void receiveExhaustBatch();

    // Documents left in the current batch, put-back ones included.
    int objsLeftInBatch() const;
    bool moreInCurrentBatch() const {
        return objsLeftInBatch() > 0;
    }
    // Whether the last reply carries the result flag.
    bool hasResultFlag(int flag) const;
    // True with the "$err" document when it is the only document left.
    bool peekError(BSONObj* error = nullptr);
    // Appends up to atMost unread documents of the current batch without
    // taking them; put-back documents are not consulted.
    void peek(std::vector<BSONObj>& out, int atMost);
    // The next unread document of the batch, or the empty document.
    BSONObj peekOne();
    // Whether any reply so far carried the error flag.
    bool wasError() const {
        return _wasError;
    }
    bool tailable() const {
        return (_opts & QueryOption_CursorTailable) != 0;
    }
    bool isDead() const {
        return _cursorId == 0;
    }
    // The server the first request went to, and the one that answered a
    // lazy request.
    const std::string& originalHost() const {
        return _originalHost;
    }
    const std::string& lazyHost() const {
        return _lazyHost;
    }

    const std::string& getns() const {
        return _ns;
    }
    long long getCursorId() const {
        return _cursorId;
    }
    // The server keeps the cursor: the destructor does not kill it.
    void decouple() {
        _ownCursor = false;
    }
    // Moves the cursor off the pooled connection conn holds and hands conn
    // back (done): later get-mores and the kill-cursors request go through a
    // pooled connection to the same host. A replica-set or sync-cluster
    // connection is replaced by the host that answered a lazy request, else
    // by the client's server address (MsgAssertionException 14821 without a
    // client). Internal assertions: not attached yet, conn holds one.
    void attach(AScopedConnection* conn);

private:
    int nextBatchSize() const;
    void buildFirstRequest(Message& toSend) const;
    void requestMore();
    // Adopts the reply in _batch after checking its prefix and bounding
    // every document by the message (UserException ProtocolError); retry
    // and host are the client's checkResponse answers.
    void readReply(bool& retry, std::string& host);
    void readReply();

    struct Batch {
        Message m;
        int nReturned = 0;
        int pos = 0;
        const char* data = nullptr;
        const char* end = nullptr;
    };

    Batch _batch;
    DBClientBase* _client;
    std::string _originalHost;
    std::string _ns;
    BSONObj _query;
    int _nToReturn;
    bool _haveLimit;
    int _nToSkip;
    const BSONObj* _fieldsToReturn;
    int _opts;
    int _batchSize;
    std::stack<BSONObj> _putBack;
    int _resultFlags = 0;
    long long _cursorId;
    bool _ownCursor = true;
    bool _wasError = false;
    std::string _lazyHost;
    // Set by attach: the host whose pooled connections carry later requests.
    std::string _scopedHost;
};

}  // namespace telvo
