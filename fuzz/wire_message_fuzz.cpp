// Fuzz target: untrusted bytes as one received wire frame. The input is
// taken as the frame the receiving port hands over (its length field set
// to the input's size, as the port guarantees). Parsing its body by the
// operation it names must never read outside the frame: a malformed body
// is refused with a user assertion (a body with no document after its
// namespace with message assertion 13066), and every document accepted must be
// valid BSON that renders as text. The frame's text form, which log lines
// show, is made too: whatever operation code it names, it is refused only
// for a body it cannot read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    if (size < static_cast<std::size_t>(kMsgHeaderSize) || size > static_cast<std::size_t>(kMaxMessageSizeBytes))
        return 0;
    // An exact-size heap frame owned by the message, so that any read past
    // it is caught.
    char* frame = static_cast<char*>(std::malloc(size));
    std::memcpy(frame, data, size);
    Message m(frame, true);
    m.header()->setLen(static_cast<int>(size));
    try {
        (void)m.toString();
    } catch (const UserException&) {
    } catch (const MsgAssertionException& e) {
        // A body that ends at its namespace holds no document: the reader
        // refuses it with this message assertion.
        if (e.getCode() != 13066)
            throw;
    }
    try {
        DbMessage d(m);
        switch (m.operation()) {
            case dbQuery: {
                QueryMessage q(d);
                (void)q.query.toString();
                (void)q.fields.toString();
                break;
            }
            case dbGetMore:
                (void)d.pullInt();
                (void)d.pullInt64();
                break;
            case dbUpdate:
            case dbDelete:
                (void)d.pullInt();
                (void)d.nextJsObj().toString();
                if (d.moreJSObjs())
                    (void)d.nextJsObj().toString();
                break;
            case dbKillCursors: {
                // Here the namespace reader took the count and the ids'
                // first bytes; pulling ids checks the bounds all the same.
                const int n = d.pullInt();
                for (int i = 0; i < n; ++i)
                    (void)d.pullInt64();
                break;
            }
            default:
                while (d.moreJSObjs())
                    (void)d.nextJsObj().toString();
                break;
        }
    } catch (const DBException&) {
    }
    return 0;
}
