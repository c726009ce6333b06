// KeyPattern::boundsForRanges, beside the field ranges it reads.
#include "telvo/db/query/key_pattern.h"

#include "telvo/db/query/queryutil.h"

namespace telvo {

// The lists are gathered in pattern order because the join treats leading points differently from
// later fields. An empty pattern gives one pair of empty documents.
BoundList KeyPattern::boundsForRanges(const FieldRangeSet& queryRanges) const {
    std::vector<BoundList> fieldLists;
    BSONObjIterator i(_pattern);
    while (i.hasMore()) {
        const BSONElement patternElement = i.next();
        fieldLists.push_back(fieldBoundList(queryRanges.range(patternElement.fieldName()).intervals(), patternElement));
    }
    return joinFieldBoundLists(fieldLists);
}

}  // namespace telvo
