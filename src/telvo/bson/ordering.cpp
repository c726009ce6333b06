/*
 * Builds the direction mask in one pass over the key pattern's fields.
 */
#include "telvo/bson/ordering.h"

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

Ordering Ordering::fromKeyPattern(const BSONObj& keyPattern) {
    std::uint32_t bits = 0;
    int position = 0;
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement field = it.next();
        // Checked before the shift below: shifting a 32-bit value by 32 is undefined.
        uassert(13103, "too many compound keys", position < kMaxFields);
        if (field.numberDouble() < 0)
            bits |= std::uint32_t{1} << position;
        ++position;
    }
    return Ordering(bits);
}

}  // namespace telvo
