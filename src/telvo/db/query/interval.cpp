/*
 * Holds the arithmetic of value ranges: comparing two intervals, and narrowing or widening one by
 * another. compare sorts a pair into one of eight relations using intersects, equals, within and
 * precedes, and intersect and combine pick the new ends by that relation. New ends go through
 * init, which keeps an owned buffer and points start and end into it. The relations assume that
 * start does not lie after end in either interval, so an interval turned by reverse must not be
 * fed to them unless its ends are equal.
 */
#include "telvo/db/query/interval.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

int compareIntervalValues(const BSONElement& left, const BSONElement& right) {
    // Reduced to its sign, so that callers may rely on -1, 0 and 1 whatever size of number the
    // element comparison gives.
    const int cmp = left.woCompare(right, false);
    return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

namespace {

// A new interval over copies of the two chosen ends; copying an EOO end is
// refused by the builder, so neither source may be empty.
void installEnds(Interval* target, const BSONElement& newStart, bool startIncluded, const BSONElement& newEnd,
                 bool endIncluded) {
    // The values are copied into the builder before init replaces the target's buffer, which
    // matters because intersect and combine pass the target's own start or end here.
    BSONObjBuilder builder;
    builder.append(newStart);
    builder.append(newEnd);
    target->init(builder.obj(), startIncluded, endIncluded);
}

}  // namespace

Interval::Interval() : startInclusive(false), endInclusive(false) {}

Interval::Interval(const BSONObj& base, bool startIncluded, bool endIncluded) : Interval() {
    init(base, startIncluded, endIncluded);
}

void Interval::init(const BSONObj& base, bool startIncluded, bool endIncluded) {
    verify(base.nFields() >= 2);
    intervalData = base.getOwned();
    // Iterates over the kept copy, not over base: start and end are pointers into the buffer and
    // must point into the one this interval holds.
    BSONObjIterator it(intervalData);
    start = it.next();
    end = it.next();
    startInclusive = startIncluded;
    endInclusive = endIncluded;
}

// Tells only whether there is any data. (5, 5) holds no value, yet is not empty here because its
// two ends are stored.
bool Interval::isEmpty() const {
    return intervalData.nFields() == 0;
}

bool Interval::isPoint() const {
    // The flags come first, so a default interval, with both false, is never a point and its ends
    // are not compared.
    return startInclusive && endInclusive && endsEqual();
}

bool Interval::endsEqual() const {
    // A point built from one value has both ends on the same element, and a
    // value of a plain type equals itself; a document or an unknown type is
    // left to the comparison, which walks or refuses it.
    if (start.rawdata() == end.rawdata()) {
        switch (start.type()) {
            case MinKey:
            case EOO:
            case NumberDouble:
            case String:
            case BinData:
            case Undefined:
            case ObjectId:
            case Bool:
            case Date:
            case Null:
            case RegEx:
            case DBRef:
            case Code:
            case Symbol:
            case NumberInt:
            case Timestamp:
            case NumberLong:
            case MaxKey:
                return true;
            // Embedded documents and arrays, among others, come here and go on to the full
            // comparison.
            default:
                break;
        }
    }
    return compareIntervalValues(start, end) == 0;
}

bool Interval::equals(const Interval& other) const {
    return startInclusive == other.startInclusive && endInclusive == other.endInclusive &&
           compareIntervalValues(start, other.start) == 0 && compareIntervalValues(end, other.end) == 0;
}

// Disjoint when either one starts after the other ends; ends that merely touch share a value only
// if both are inclusive. [1, 5) and [5, 9] do not intersect: the second starts at 5, which the
// first leaves out.
bool Interval::intersects(const Interval& other) const {
    const int startVsOtherEnd = compareIntervalValues(start, other.end);
    if (startVsOtherEnd > 0 || (startVsOtherEnd == 0 && (!startInclusive || !other.endInclusive)))
        return false;
    const int otherStartVsEnd = compareIntervalValues(other.start, end);
    if (otherStartVsEnd > 0 || (otherStartVsEnd == 0 && (!other.startInclusive || !endInclusive)))
        return false;
    return true;
}

// At an equal end, only an inclusive end here against an exclusive one there breaks the subset.
// (1, 5) is within [1, 5], but [1, 5] is not within (1, 5).
bool Interval::within(const Interval& other) const {
    const int startCmp = compareIntervalValues(start, other.start);
    if (startCmp < 0 || (startCmp == 0 && startInclusive && !other.startInclusive))
        return false;
    const int endCmp = compareIntervalValues(end, other.end);
    return endCmp < 0 || (endCmp == 0 && (!endInclusive || other.endInclusive));
}

// Looks at the starts alone. At equal values an inclusive start comes first, so [1, 3] precedes
// (1, 9].
bool Interval::precedes(const Interval& other) const {
    const int startCmp = compareIntervalValues(start, other.start);
    return startCmp < 0 || (startCmp == 0 && startInclusive && !other.startInclusive);
}

Interval::IntervalComparison Interval::compare(const Interval& other) const {
    if (intersects(other)) {
        // Equality must be tested before within, since equal intervals also lie within each other.
        // Past both subset tests the starts must differ, so precedes alone settles the side of the
        // overlap.
        if (equals(other))
            return INTERVAL_EQUALS;
        if (within(other))
            return INTERVAL_WITHIN;
        if (other.within(*this))
            return INTERVAL_CONTAINS;
        if (precedes(other))
            return INTERVAL_OVERLAPS_BEFORE;
        return INTERVAL_OVERLAPS_AFTER;
    }
    if (precedes(other)) {
        // Both ends inclusive at one value would have intersected above, so the "or" here means
        // exactly one. [1, 5) before [5, 9] could union; (1, 5) before (5, 9) lacks 5 and gives
        // INTERVAL_PRECEDES. The opposite order has no such case: [5, 9] against [1, 5) gives
        // INTERVAL_SUCCEEDS.
        if ((endInclusive || other.startInclusive) && compareIntervalValues(end, other.start) == 0)
            return INTERVAL_PRECEDES_COULD_UNION;
        return INTERVAL_PRECEDES;
    }
    return INTERVAL_SUCCEEDS;
}

void Interval::intersect(const Interval& other, IntervalComparison cmp) {
    // A cmp passed in is used as it is, so it must have been computed for the present ends of
    // both, with this interval on the left.
    if (cmp == INTERVAL_UNKNOWN)
        cmp = compare(other);
    switch (cmp) {
        case INTERVAL_EQUALS:
        case INTERVAL_WITHIN:
            return;
        case INTERVAL_CONTAINS:
            installEnds(this, other.start, other.startInclusive, other.end, other.endInclusive);
            return;
        case INTERVAL_OVERLAPS_BEFORE:
            // The later start and the earlier end remain: [1, 5] with [3, 8] becomes [3, 5].
            installEnds(this, other.start, other.startInclusive, end, endInclusive);
            return;
        case INTERVAL_OVERLAPS_AFTER:
            installEnds(this, start, startInclusive, other.end, other.endInclusive);
            return;
        case INTERVAL_PRECEDES:
        case INTERVAL_SUCCEEDS:
            *this = Interval();
            return;
        default:
            verify(false);
    }
}

void Interval::combine(const Interval& other, IntervalComparison cmp) {
    if (cmp == INTERVAL_UNKNOWN)
        cmp = compare(other);
    switch (cmp) {
        case INTERVAL_EQUALS:
        case INTERVAL_CONTAINS:
            return;
        case INTERVAL_WITHIN:
            installEnds(this, other.start, other.startInclusive, other.end, other.endInclusive);
            return;
        case INTERVAL_OVERLAPS_BEFORE:
        case INTERVAL_PRECEDES:
            // This start and the other's end are kept, gap or not: [1, 2] with [5, 6] becomes [1,
            // 6], which also takes in the values between.
            installEnds(this, start, startInclusive, other.end, other.endInclusive);
            return;
        case INTERVAL_OVERLAPS_AFTER:
        case INTERVAL_SUCCEEDS:
            installEnds(this, other.start, other.startInclusive, end, endInclusive);
            return;
        default:
            verify(false);
    }
}

// Swaps only the pointers and flags. intervalData keeps its field order, so afterwards start
// refers to its second field, and code reading the ends from the buffer would see the old order.
void Interval::reverse() {
    std::swap(start, end);
    std::swap(startInclusive, endInclusive);
}

std::string Interval::toString() const {
    StringBuilder text;
    text << (startInclusive ? "[" : "(");
    start.toString(text, false);
    text << ", ";
    end.toString(text, false);
    text << (endInclusive ? "]" : ")");
    return text.str();
}

std::string Interval::comparisonName(int cmp) {
    // Indexed by the enum's values, so the names must stay in the order of IntervalComparison,
    // with INTERVAL_UNKNOWN last as the upper bound of the check below.
    static const char* const kNames[] = {
        "INTERVAL_EQUALS",   "INTERVAL_CONTAINS",           "INTERVAL_WITHIN",
        "INTERVAL_OVERLAPS_BEFORE", "INTERVAL_OVERLAPS_AFTER", "INTERVAL_PRECEDES",
        "INTERVAL_PRECEDES_COULD_UNION", "INTERVAL_SUCCEEDS", "INTERVAL_UNKNOWN",
    };
    if (cmp < 0 || cmp > INTERVAL_UNKNOWN)
        return "NO IDEA DUDE";
    return kNames[cmp];
}

}  // namespace telvo
