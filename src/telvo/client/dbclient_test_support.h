// Helpers for tests of the client interface: reply frames, a reader of the
// requests a LoopbackTestServer received, a cursor over given documents,
// and a client over an in-memory
// transport that records every message sent and answers each call with the
// next canned reply (built with replyFrame). A call with no reply left fails
// the way a dead connection does (false, no reply). Test code only; one
// thread.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/util/builder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/util/net/message.h"

namespace telvo::client_test {

// A reply frame holding docs, with the given cursor id and result flags.
inline std::string replyFrame(const std::vector<BSONObj>& docs, long long cursorId = 0, int flags = 0) {
    BufBuilder b(512);
    b.putNumber(flags);
    b.putNumber(cursorId);
    b.putNumber(0);
    b.putNumber(static_cast<int>(docs.size()));
    for (const BSONObj& d : docs)
        b.appendBuf(d.bytes(), d.objsize());
    Message m;
    m.setData(opReply, b.buf(), b.length());
    return std::string(m.singleData(), static_cast<std::size_t>(m.size()));
}

// The one-document reply of a command, from extended JSON.
inline std::string commandReply(const std::string& json) {
    return replyFrame({fromjson(json)});
}

// A Message owning a copy of frame.
inline void frameToMessage(const std::string& frame, Message& out) {
    void* bytes = std::malloc(frame.size());
    std::memcpy(bytes, frame.data(), frame.size());
    out.setData(static_cast<MsgData*>(bytes), true);
}

// What a recorded request holds, read with the server's readers.
struct SentRequest {
    int op = 0;
    std::string ns;
    int flags = 0;  // the first int32: query options or reserved word
    int ntoskip = 0;
    int ntoreturn = 0;
    std::vector<BSONObj> docs;  // owned copies, in order
};

// What a request frame asks, read as the server would.
struct Asked {
    int op = 0;
    int connection = 0;
    std::string ns;
    BSONObj query;  // owned; for a command its first field names it
    int options = 0;  // query options or get-more flags
    int ntoreturn = 0;
    long long cursorId = 0;  // of a get-more or a kill-cursors
    std::string command() const {
        return query.isEmpty() ? "" : query.firstElement().fieldName();
    }
};

inline Asked readRequest(const LoopbackRequest& request) {
    Asked asked;
    asked.op = request.op;
    asked.connection = request.connection;
    const char* body = request.frame.data() + kMsgHeaderSize;
    if (request.op == dbKillCursors) {
        asked.cursorId = loadUnaligned<std::int64_t>(body + 8);
        return asked;
    }
    Message m;
    frameToMessage(request.frame, m);
    DbMessage d(m);
    asked.ns = d.getns();
    asked.options = d.reservedField();
    if (request.op == dbQuery) {
        QueryMessage q(d);
        asked.query = q.query.getOwned();
        asked.ntoreturn = q.ntoreturn;
    } else if (request.op == dbGetMore) {
        asked.ntoreturn = d.pullInt();
        asked.cursorId = d.pullInt64();
    }
    return asked;
}

inline std::vector<Asked> asked(const LoopbackTestServer& server) {
    std::vector<Asked> out;
    for (const LoopbackRequest& r : server.requests())
        out.push_back(readRequest(r));
    return out;
}

class FakeDBClient : public DBClientBase {
public:
    // Each call answers the next of these frames.
    std::deque<std::string> replies;
    // Every frame sent by call and say, in order.
    std::vector<std::string> sent;
    std::vector<long long> killedCursors;

    void queueReply(const std::string& frame) {
        replies.push_back(frame);
    }
    void queueCommandReply(const std::string& json) {
        replies.push_back(commandReply(json));
    }

    // The request sent i-th; queries and inserts have their documents,
    // updates and deletes their flags word too.
    SentRequest request(std::size_t i) const {
        Message m;
        frameToMessage(sent.at(i), m);
        DbMessage d(m);
        SentRequest r;
        r.op = m.operation();
        r.ns = d.getns();
        r.flags = d.reservedField();
        if (r.op == dbQuery) {
            r.ntoskip = d.pullInt();
            r.ntoreturn = d.pullInt();
        } else if (r.op == dbGetMore) {
            r.ntoreturn = d.pullInt();
        } else if (r.op == dbUpdate || r.op == dbDelete) {
            r.ntoskip = d.pullInt();  // the flags word after the namespace
        }
        if (r.op != dbGetMore)
            while (d.moreJSObjs())
                r.docs.push_back(d.nextJsObj().getOwned());
        return r;
    }
    // The command document of the i-th request (a query on <db>.$cmd).
    BSONObj command(std::size_t i) const {
        return request(i).docs.at(0);
    }

    bool call(Message& toSend, Message& response, bool assertOk = true,
              std::string* actualServer = nullptr) override {
        (void)assertOk;
        (void)actualServer;
        record(toSend);
        if (replies.empty())
            return false;
        frameToMessage(replies.front(), response);
        replies.pop_front();
        return true;
    }
    void say(Message& toSend, bool isRetry = false, std::string* actualServer = nullptr) override {
        (void)isRetry;
        (void)actualServer;
        record(toSend);
    }
    void sayPiggyBack(Message& toSend) override {
        record(toSend);
    }
    bool lazySupported() const override {
        return false;
    }
    std::string getServerAddress() const override {
        return "fake:27017";
    }
    std::string toString() const override {
        return getServerAddress();
    }
    bool isFailed() const override {
        return false;
    }
    bool isStillConnected() override {
        return true;
    }
    void killCursor(long long cursorId) override {
        killedCursors.push_back(cursorId);
    }
    bool callRead(Message& toSend, Message& response) override {
        return call(toSend, response);
    }
    ConnectionString::ConnectionType type() const override {
        return ConnectionString::MASTER;
    }
    double getSoTimeout() const override {
        return 0;
    }

    using DBClientWithCommands::_seenIndexes;

private:
    void record(const Message& m) {
        sent.emplace_back(m.singleData(), static_cast<std::size_t>(m.size()));
    }
};

// A cursor over the documents given, in order.
class DocumentsCursor : public DBClientCursorInterface {
public:
    explicit DocumentsCursor(std::vector<BSONObj> docs) : _docs(std::move(docs)) {}
    bool more() override {
        return _next < _docs.size();
    }
    BSONObj next() override {
        return _docs.at(_next++);
    }

private:
    std::vector<BSONObj> _docs;
    std::size_t _next = 0;
};

}  // namespace telvo::client_test
