// DBClientMultiCommand: the MultiCommandDispatch over pooled connections of
// the process-wide pool. sendAll puts every queued command on the wire
// before any reply is read; recvAny takes the replies in the order the
// commands were added. A write command ("insert", "update", "delete") for a
// server without write commands (wire versions not spanning 2) is run at
// receive time as legacy writes with last-error queries. A connection that
// learned no wire versions asks the server (isMaster) before its first
// write command goes on it; a failed probe fails that command (17363).
//
// Replies are peers' bytes: a reply in several buffers, of impossible size
// or not a valid document fails with a status naming the host, never a
// read past the message. After any exception on a connection the
// connection is not reused. One per batch, on the caller's thread.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/s/cluster_write/multi_command_dispatch.h"

namespace telvo {

class DBClientBase;
class Message;

class DBClientMultiCommand : public MultiCommandDispatch {
public:
    // A reply that takes longer than this is the failure of its host, so
    // that a hung server cannot hold the caller forever. Long enough for a
    // write that waits on its write concern.
    static constexpr int kDefaultTimeoutMillis = 5 * 60 * 1000;

    explicit DBClientMultiCommand(int timeoutMillis = kDefaultTimeoutMillis) : _timeoutMillis(timeoutMillis) {}
    DBClientMultiCommand(const DBClientMultiCommand&) = delete;
    DBClientMultiCommand& operator=(const DBClientMultiCommand&) = delete;
    ~DBClientMultiCommand() override;

    void addCommand(const ConnectionString& endpoint, StringData dbName, const BSONSerializable& request) override;
    void sendAll() override;
    int numPending() const override {
        return static_cast<int>(_queue.size());
    }
    Status recvAny(ConnectionString* endpoint, BSONSerializable* response) override;

    struct QueuedCommand {
        ConnectionString endpoint;
        std::string dbName;
        BSONObj cmdObj;
        DBClientBase* conn = nullptr;
        Status status = Status::OK();
    };

private:
    std::deque<std::unique_ptr<QueuedCommand>> _queue;
    // The connections' socket time-out, in milliseconds; 0, no time-out.
    const int _timeoutMillis;
};

// The first document of a reply message, checked against the message's own
// length and validated; 13273 for several buffers, 10334 for a document
// size outside 5 to 16793600 bytes or past the message, 17256 for bytes that
// are no valid document.
BSONObj replyDocumentOf(const Message& reply);

}  // namespace telvo
