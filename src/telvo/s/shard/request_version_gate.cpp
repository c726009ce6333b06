/*
 * Compares a request's shard version with this shard's before the request is run. A request that
 * matches, or that the check does not cover, is handed back to the caller untouched. On a mismatch
 * a query is answered at once with a stale-config error, while another operation is stored whole
 * in the writeback queue of the server it came from.
 */
#include "telvo/s/shard/request_version_gate.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/instance.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/s/shard/writeback.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {
namespace {

// The reserved word's bit of a writeback a router replays.
constexpr int kReplayedWriteBackFlag = 1 << 1;
// The largest operation data the gate queues (exclusive): 16 MB plus 8 KB.
constexpr int kMaxWriteBackDataBytes = 16 * 1024 * 1024 + 8 * 1024;
// Starting buffer of the writeback document below; the error reply uses the builder's default.
constexpr int kErrorReplyInitialBytes = 32768;

}  // namespace

// False means that the caller should go on with the request; true means that it was dealt with
// here and must not run. A write that can be neither run nor queued raises an error instead.
bool handlePossibleShardedMessage(Message& request, DbResponse* result) {
    const int op = request.operation();
    if (op < 2000 || op > 2999 || op == dbGetMore)
        return false;
    massert(13273, "single data buffer expected", request.singleData() != nullptr);

    MsgData* header = request.header();
    const char* body = header->data();
    const int bodyLen = header->dataLen();
    // The reserved word and a NUL-terminated namespace; a frame too short to
    // hold them is the dispatcher's to refuse.
    if (bodyLen < 5 || std::memchr(body + 4, '\0', static_cast<std::size_t>(bodyLen - 4)) == nullptr)
        return false;
    // Copied bytewise because the body need not be aligned for an int.
    int reserved;
    std::memcpy(&reserved, body, sizeof reserved);
    const std::string ns(body + 4);

    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    if (shardVersionOk(ns, errmsg, received, wanted))
        return false;

    // Only a query has a reply to carry the error, so result must be non-null for queries alone.
    const bool expectsReply = op == dbQuery;
    LOG(1) << "connection sharding metadata does not match for collection " << ns
           << ", will retry (wanted : " << wanted.toString() << ", received : " << received.toString() << ")"
           << (expectsReply ? "" : " (queuing writeback)");

    if (expectsReply) {
        verify(result);
        BSONObjBuilder error;
        error.append("$err", errmsg);
        error.append("ns", ns);
        wanted.appendTo(error, "vWanted");
        received.appendTo(error, "vReceived");
        auto reply = std::make_unique<Message>();
        makeQueryReply(ResultFlag_ErrSet | ResultFlag_ShardConfigStale, *reply, error.obj());
        result->response = std::move(reply);
        // Ties the reply to the id of the request it answers.
        result->responseTo = header->id();
        return true;
    }

    // A replayed write that is still stale is refused rather than queued again: a reserved word of
    // 2 or 3 fails here, 0 or 1 passes. This and the next checks come before queueing, so a
    // refused write leaves nothing behind.
    uassert(9517, "cannot queue a writeback operation to the writeback queue",
            (reserved & kReplayedWriteBackFlag) == 0);
    ShardedConnectionInfo* info = ShardedConnectionInfo::get(false);
    massert(10422, "write with bad shard config and no server id!", info && info->getServerId() != OID());
    massert(16437, "data size of operation is too large to queue for writeback",
            header->dataLen() < kMaxWriteBackDataBytes);

    LOG(1) << "writeback queued for " << request.toString();
    BSONObjBuilder writeBack(kErrorReplyInitialBytes);
    writeBack.append("writeBack", true);
    writeBack.append("ns", ns);
    writeBack.append("connectionId", cc().getConnectionId());
    writeBack.append("instanceIdent", prettyHostName());
    wanted.appendTo(writeBack, "version");
    received.appendTo(writeBack, "yourVersion");
    // Embeds the complete message, header included, so that it can be replayed as it arrived.
    writeBack.appendBinData("msg", header->len(), BinDataType(128), request.singleData());
    LOG(2) << "writing back msg with len: " << header->len() << " op: " << op;

    const OID id = writeBackManager.queueWriteBack(info->getServerId().toString(), writeBack);
    // Leaves the writeback's id in the connection's last-error record, since the write itself gets
    // no reply.
    if (LastError* le = lastError.get(true))
        le->writeback(id);
    return true;
}

}  // namespace telvo
