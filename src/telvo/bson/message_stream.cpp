/*
 * Forwards elements and documents to their own debug printers, which append straight to the
 * stream's builder without a temporary string.
 */
#include "telvo/bson/message_stream.h"

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"

namespace telvo {

MessageStream& MessageStream::operator<<(const BSONElement& element) {
    element.toString(_builder, true, false);
    return *this;
}

MessageStream& MessageStream::operator<<(const BSONObj& document) {
    document.toString(_builder, false, false);
    return *this;
}

}  // namespace telvo
