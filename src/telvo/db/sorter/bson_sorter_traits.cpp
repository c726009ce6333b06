#include "telvo/db/sorter/bson_sorter_traits.h"

#include <cstdio>
#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {

BSONObj SorterTraits<BSONObj>::deserializeForSorter(BufReader& reader, const DeserializeSettings&) {
    std::int32_t size = 0;
    reader.peek(size);
    // A negative size, taken as unsigned, runs past any block.
    const char* bytes = static_cast<const char*>(reader.skip(static_cast<std::uint32_t>(size)));
    if (size < 1 || size > BSONObjMaxInternalSize) {
        // BSONObj's own size failure would render the first element, which
        // in a damaged block may lie past its end; the size is reported alone.
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(size));
        massertFailed(10334,
                      "BSONObj size: " + std::to_string(size) + " (0x" + hex +
                          ") is invalid. Size must be between 0 and 16793600(16MB)");
    }
    return BSONObj(bytes);
}

}  // namespace telvo
