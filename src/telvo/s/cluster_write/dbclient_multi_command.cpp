#include "telvo/s/cluster_write/dbclient_multi_command.h"

#include <cstring>

#include "telvo/bson/bson_validate.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/connpool.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/s/cluster_write/batch_downconvert.h"
#include "telvo/s/routing/sharding_connection_hook.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// The write-command kind of a command document, by its first field.
bool writeCommandType(const BSONObj& cmdObj, BatchedCommandRequest::BatchType* type) {
    const StringData name = cmdObj.firstElement().fieldNameSlice();
    if (name == "insert")
        *type = BatchedCommandRequest::BatchType_Insert;
    else if (name == "update")
        *type = BatchedCommandRequest::BatchType_Update;
    else if (name == "delete")
        *type = BatchedCommandRequest::BatchType_Delete;
    else
        return false;
    return true;
}

bool hasWriteCommands(const DBClientBase& conn) {
    return conn.getMinWireVersion() <= 2 && conn.getMaxWireVersion() >= 2;
}

// A pooled connection learns its server's wire versions only from a pool
// hook, which the process may not have installed: before a write command
// goes on a connection that learned none, the server is asked. Without
// that every write went as legacy writes, which carry no shard version, so
// a shard took writes for chunks it had given away and lost them.
void learnWireVersionsBeforeWrite(DBClientBase* conn, const BSONObj& cmdObj) {
    BatchedCommandRequest::BatchType type;
    if (!writeCommandType(cmdObj, &type) || conn->getMinWireVersion() != 0 || conn->getMaxWireVersion() != 0)
        return;
    std::string errMsg;
    if (!initWireVersion(conn, &errMsg))
        uassertFailed(17363, errMsg);
}

bool sentAsCommand(const DBClientMultiCommand::QueuedCommand& command) {
    BatchedCommandRequest::BatchType type;
    return hasWriteCommands(*command.conn) || !writeCommandType(command.cmdObj, &type);
}

// A connection after an exception: handed back when it knows it failed (the
// pool then destroys it and notes the failure), else destroyed.
void disposeOfConnection(DBClientMultiCommand::QueuedCommand& command) {
    if (!command.conn)
        return;
    if (command.conn->isFailed())
        globalConnectionPool().release(command.endpoint.toString(), command.conn);
    else
        delete command.conn;
    command.conn = nullptr;
}

void sendAsCommand(DBClientBase* conn, const std::string& dbName, const BSONObj& cmdObj) {
    Message toSend;
    assembleQueryRequest(dbName + ".$cmd", cmdObj, 1, 0, nullptr, 0, toSend);
    conn->say(toSend);
}

BSONObj receiveCommandReply(DBClientBase* conn) {
    Message reply;
    uassert(17255, "error receiving write command response, possible socket exception - see logs",
            conn->recv(reply));
    return replyDocumentOf(reply).getOwned();
}

BSONObj writeAsLegacyOps(DBClientBase* conn, const std::string& dbName, const BSONObj& cmdObj,
                         BatchedCommandRequest::BatchType type) {
    BatchedCommandRequest request(type);
    std::string errMsg;
    request.parseBSON(cmdObj, &errMsg);
    request.setNS(dbName + "." + request.getNS());
    DBClientSafeWriter safeWriter;
    BatchSafeWriter batchWriter(&safeWriter);
    BatchedCommandResponse response;
    batchWriter.safeWriteBatch(conn, request, &response);
    return response.toBSON();
}

}  // namespace

BSONObj replyDocumentOf(const Message& reply) {
    massert(13273, "single data buffer expected", reply.singleData() && reply.pieces().empty());
    const int messageSize = reply.size();
    uassert(10334, "reply message too short for a document: " + std::to_string(messageSize) + " bytes",
            messageSize >= kReplyPrefixSize + 5);
    const char* document = reply.singleData() + kReplyPrefixSize;
    int documentSize;
    std::memcpy(&documentSize, document, sizeof(documentSize));
    uassert(10334, "BSONObj size: " + std::to_string(documentSize) + " is invalid",
            documentSize >= 5 && documentSize <= 16793600 && documentSize <= messageSize - kReplyPrefixSize);
    const Status valid = validateBSON(document, static_cast<std::uint64_t>(documentSize));
    uassert(17256, "reply is no valid document: " + valid.reason(), valid.isOK());
    return BSONObj(document);
}

DBClientMultiCommand::~DBClientMultiCommand() {
    for (std::unique_ptr<QueuedCommand>& command : _queue)
        delete command->conn;
}

void DBClientMultiCommand::addCommand(const ConnectionString& endpoint, StringData dbName,
                                      const BSONSerializable& request) {
    auto command = std::make_unique<QueuedCommand>();
    command->endpoint = endpoint;
    command->dbName = dbName.toString();
    command->cmdObj = request.toBSON();
    _queue.push_back(std::move(command));
}

void DBClientMultiCommand::sendAll() {
    for (std::unique_ptr<QueuedCommand>& command : _queue) {
        try {
            command->conn = globalConnectionPool().get(command->endpoint, _timeoutMillis / 1000.0);
            learnWireVersionsBeforeWrite(command->conn, command->cmdObj);
            // A write for a server without write commands is done when its
            // reply is asked for: the legacy form needs a round trip per write.
            if (sentAsCommand(*command))
                sendAsCommand(command->conn, command->dbName, command->cmdObj);
        } catch (const DBException& e) {
            command->status = e.toStatus();
            disposeOfConnection(*command);
        }
    }
}

Status DBClientMultiCommand::recvAny(ConnectionString* endpoint, BSONSerializable* response) {
    std::unique_ptr<QueuedCommand> command = std::move(_queue.front());
    _queue.pop_front();
    *endpoint = command->endpoint;
    if (!command->status.isOK())
        return command->status;

    try {
        BSONObj reply;
        BatchedCommandRequest::BatchType type;
        if (sentAsCommand(*command) || !writeCommandType(command->cmdObj, &type))
            reply = receiveCommandReply(command->conn);
        else
            reply = writeAsLegacyOps(command->conn, command->dbName, command->cmdObj, type);
        globalConnectionPool().release(command->endpoint.toString(), command->conn);
        command->conn = nullptr;

        std::string errMsg;
        if (!response->parseBSON(reply, &errMsg) || !response->isValid(&errMsg))
            return Status(ErrorCode::FailedToParse, errMsg + " (reply of " + command->endpoint.toString() + ")");
    } catch (const DBException& e) {
        disposeOfConnection(*command);
        const Status status = e.toStatus();
        return Status(status.code(), status.reason() + " (reply of " + command->endpoint.toString() + ")");
    }
    return Status::OK();
}

}  // namespace telvo
