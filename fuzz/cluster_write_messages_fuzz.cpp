// Fuzz target: untrusted bytes on the router's write path. The first byte
// picks the reader, the rest is one wire frame (its length field set to its
// size, as the receiving port guarantees): 0, a legacy insert, update or
// delete message of an old client, converted to batched requests; 1, a
// shard's or config server's reply to a write command, whose document is
// read and parsed as the reply record. Bad bytes are refused with an
// assertion of the database exception family or a parse failure; every
// request or reply accepted writes a document that reads back. A crash, an
// over-read or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/cluster_write/batch_upconvert.h"
#include "telvo/s/cluster_write/dbclient_multi_command.h"
#include "telvo/util/net/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    if (size < 1 + static_cast<std::size_t>(kMsgHeaderSize) ||
        size - 1 > static_cast<std::size_t>(kMaxMessageSizeBytes))
        return 0;
    const std::uint8_t reader = data[0] % 2;
    const std::size_t frameSize = size - 1;
    // An exact-size heap frame owned by the message, so that any read past
    // it is caught.
    char* frame = static_cast<char*>(std::malloc(frameSize));
    std::memcpy(frame, data + 1, frameSize);
    Message m(frame, true);
    m.header()->setLen(static_cast<int>(frameSize));
    try {
        if (reader == 0) {
            OwnedBatchRequests requests;
            msgToBatchRequests(m, &requests);
            for (const auto& request : requests) {
                BatchedCommandRequest reread(request->getBatchType());
                std::string errMsg;
                if (!reread.parseBSON(request->toBSON(), &errMsg))
                    std::abort();
            }
        } else {
            const BSONObj reply = replyDocumentOf(m);
            BatchedCommandResponse response;
            std::string errMsg;
            if (response.parseBSON(reply, &errMsg) && response.isValid(&errMsg)) {
                BatchedCommandResponse reread;
                if (!reread.parseBSON(response.toBSON(), &errMsg))
                    std::abort();
            }
        }
    } catch (const DBException&) {
    }
    return 0;
}
