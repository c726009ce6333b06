// The per-field ranges of one query: FieldRangeSet maps each constrained
// field name to its FieldRange, the ascending disjoint union of
// FieldRangeIntervals that the query allows for that field. A field the
// query does not constrain has the universal range, MinKey to MaxKey with
// both ends included.
//
// Built from a query document by the query layer; the key patterns of
// indexes and shard keys read them to compute key bounds. An interval's
// bounds are views into the documents the set was built from, which must
// outlive it. A set and its intervals are used by one thread at a time (the
// point test caches its answer in the interval).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"

namespace telvo {

// One end of an interval: a value and whether the value itself is inside.
struct FieldBound {
    BSONElement _bound;
    bool _inclusive = false;
};

struct FieldRangeInterval {
    FieldRangeInterval() = default;
    FieldRangeInterval(const FieldBound& lower, const FieldBound& upper) : _lower(lower), _upper(upper) {}

    // True when the interval holds exactly one value: both ends included and
    // equal in value (field names not compared). Computed once.
    bool isPoint() const {
        if (_cachedPoint == -1)
            _cachedPoint = _lower._inclusive && _upper._inclusive && _lower._bound.woCompare(_upper._bound, false) == 0;
        return _cachedPoint != 0;
    }

    FieldBound _lower;
    FieldBound _upper;
    mutable int _cachedPoint = -1;  // -1 until computed, then 0 or 1
};

class FieldRange {
public:
    // The universal range: one interval from MinKey to MaxKey, both ends
    // included.
    FieldRange();

    const std::vector<FieldRangeInterval>& intervals() const {
        return _intervals;
    }

private:
    std::vector<FieldRangeInterval> _intervals;
};

class FieldRangeSet {
public:
    // The range the query places on the field, or the universal range.
    const FieldRange& range(const char* fieldName) const;

    // The range of a field the query does not constrain: made on first use
    // and kept for the life of the process.
    static const FieldRange& unconstrainedRange();

private:
    std::map<std::string, FieldRange> _ranges;
};

}  // namespace telvo
