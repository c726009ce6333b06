// The document forms of a log statement, kept in their own file so that a
// program links the document text code only when it logs documents.
#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/logger/logstream_builder.h"

namespace telvo {

LogstreamBuilder& LogstreamBuilder::operator<<(const BSONObj& object) {
    stream() << object.toString(false, false);
    return *this;
}

LogstreamBuilder& LogstreamBuilder::operator<<(const BSONElement& element) {
    stream() << element.toString(true, false);
    return *this;
}

}  // namespace telvo
