// Fuzz target: untrusted bytes as the reply a server sends to a client
// cursor's query. The input is taken as the frame the receiving port hands
// over (its length field set to the input's size, as the port guarantees).
// The cursor's reply reader must never read outside the frame, whatever the
// reply's document count and the documents' own sizes say: a malformed
// reply is refused with a user assertion, and every document handed out is
// valid BSON that renders as text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    if (size < static_cast<std::size_t>(kMsgHeaderSize) || size > static_cast<std::size_t>(kMaxMessageSizeBytes))
        return 0;
    std::string frame(reinterpret_cast<const char*>(data), size);
    reinterpret_cast<MsgData*>(frame.data())->setLen(static_cast<int>(size));

    // The client copies the frame into an exact-size heap block, so that
    // any read past it is caught; its get-mores find no reply.
    client_test::FakeDBClient client;
    client.queueReply(frame);
    try {
        std::unique_ptr<DBClientCursor> cursor = client.query("test.c", BSONObj());
        if (!cursor)
            return 0;
        cursor->decouple();
        BSONObj error;
        if (cursor->peekError(&error))
            (void)error.toString();
        (void)cursor->peekOne().toString();
        while (cursor->moreInCurrentBatch())
            (void)cursor->next().toString();
    } catch (const DBException&) {
        // Refused replies are the expected outcome for most inputs.
    }
    return 0;
}
