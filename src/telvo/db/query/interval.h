// Interval: one contiguous range of values that one indexed field may take,
// from a start value to an end value, each end inclusive or not. Values are
// compared by value in the canonical order of BSON values, field names
// ignored (numbers of every numeric type compare by value).
//
// A value type: copying shares the owned buffer that holds the two ends, so
// an interval never dangles when the document it was built from goes away.
// Nothing here enforces an orientation; the bounds check does. A default
// interval is the empty interval (no data, EOO ends, both flags false), which
// is also what intersecting two disjoint intervals gives.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Interval {
public:
    // The result of comparing this interval with another (called other).
    enum IntervalComparison {
        INTERVAL_EQUALS = 0,
        // other lies within this.
        INTERVAL_CONTAINS = 1,
        // this lies within other.
        INTERVAL_WITHIN = 2,
        // They share values, neither holds the other; this starts first.
        INTERVAL_OVERLAPS_BEFORE = 3,
        // They share values, neither holds the other; other starts first.
        INTERVAL_OVERLAPS_AFTER = 4,
        // Disjoint, this wholly before other, not joinable into one interval.
        INTERVAL_PRECEDES = 5,
        // Disjoint, this wholly before other, this end equals other's start
        // with exactly one of the two inclusive: together they are contiguous.
        INTERVAL_PRECEDES_COULD_UNION = 6,
        // Disjoint, this wholly after other.
        INTERVAL_SUCCEEDS = 7,
        // Never returned by compare; tells intersect and combine to compare.
        INTERVAL_UNKNOWN = 8,
    };

    Interval();
    // As init.
    Interval(const BSONObj& base, bool startIncluded, bool endIncluded);

    // base must hold at least two fields (verify "base.nFields() >= 2"):
    // its first is the start, its second the end, further fields ignored.
    // An owned copy of base is kept (its buffer shared when already owned).
    void init(const BSONObj& base, bool startIncluded, bool endIncluded);

    bool isEmpty() const;
    // Both ends inclusive and equal.
    bool isPoint() const;
    // Whether compareIntervalValues(start, end) is 0.
    bool endsEqual() const;

    bool equals(const Interval& other) const;
    bool intersects(const Interval& other) const;
    // This is a subset of other.
    bool within(const Interval& other) const;
    // This start lies before other's start.
    bool precedes(const Interval& other) const;

    IntervalComparison compare(const Interval& other) const;

    // Replaces this interval by its intersection with other; cmp is the
    // comparison already made, or INTERVAL_UNKNOWN to have it computed.
    // INTERVAL_PRECEDES_COULD_UNION fails verify "false".
    void intersect(const Interval& other, IntervalComparison cmp = INTERVAL_UNKNOWN);
    // Replaces this interval by the smallest interval holding both (across
    // the gap when disjoint); same rule for cmp.
    void combine(const Interval& other, IntervalComparison cmp = INTERVAL_UNKNOWN);

    // Exchanges the ends and their inclusivity.
    void reverse();

    // "[1, 5)": bracket by inclusivity, the two values without field names.
    std::string toString() const;

    // The printable name of a comparison; "NO IDEA DUDE" outside 0..8.
    static std::string comparisonName(int cmp);

    BSONObj intervalData;
    BSONElement start;
    bool startInclusive;
    BSONElement end;
    bool endInclusive;
};

// The sign (-1, 0 or 1) of comparing two values, field names ignored.
int compareIntervalValues(const BSONElement& left, const BSONElement& right);

}  // namespace telvo
