// Fuzz target: untrusted bytes as extended JSON text, read the way fromjson
// reads it (up to the first NUL). Every outcome is a Status; a document the
// reader accepts must be valid BSON, and its JSON renderings must read again
// without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"

namespace {

// The reader's Status, and the document when it is OK.
telvo::Status parse(const std::string& text, telvo::BSONObj* document) {
    telvo::JsonParser parser(text.c_str());
    telvo::BSONObjBuilder builder;
    const telvo::Status status = parser.object("UNUSED", builder, false);
    if (status.isOK())
        *document = builder.obj();
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::string text(reinterpret_cast<const char*>(data), size);
    BSONObj document;
    try {
        const Status status = parse(text, &document);
        (void)status.reason();
        if (!status.isOK())
            return 0;
    } catch (const DBException&) {
        // A document past the builder's size limits.
        return 0;
    }
    if (!validateBSON(document.bytes(), static_cast<std::uint64_t>(document.objsize())).isOK())
        std::abort();
    for (JsonFormat format : {Extended, ShellConstructors, ShellMixed}) {
        BSONObj again;
        (void)parse(document.jsonString(format), &again);
    }
    return 0;
}
