/*
 * Looks a field name up in the map of ranges and falls back to one shared universal range. Both
 * paths return references, the second to a heap object that is never deleted.
 */
#include "telvo/db/query/field_range_set.h"

#include "telvo/bson/jsobj.h"

namespace telvo {

FieldRange::FieldRange() {
    _intervals.emplace_back(FieldBound{minKeyDocument().firstElement(), true},
                            FieldBound{maxKeyDocument().firstElement(), true});
}

const FieldRange& FieldRangeSet::range(const char* fieldName) const {
    const auto found = _ranges.find(fieldName);
    if (found != _ranges.end())
        return found->second;
    return unconstrainedRange();
}

const FieldRange& FieldRangeSet::unconstrainedRange() {
    static const FieldRange* const universal = new FieldRange();
    return *universal;
}

}  // namespace telvo
