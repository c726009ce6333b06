/*
 * Turns index bounds into decisions for a scan: validity against a key pattern, reduction to one
 * start and end key, and a verdict on each key read. The bounds hold either a simple start and end
 * key or one interval list per field, and the checker reads just the lists. A list's orientation
 * is the scan direction times the sign of its key-pattern field, and the binary search in
 * locateInList depends on it. getFirstSeekPoint gives the opening position; checkKey then takes
 * keys in scan order and remembers in _curInterval the interval each field has reached.
 */
#include "telvo/db/query/index_bounds.h"

#include <algorithm>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Reduces a comparison result to -1, 0 or 1, so that isValidFor can test it against a direction
// with ==.
int sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// +1 for a key-pattern value that is a number at or above 0 or not a number
// ("hashed", "2dsphere", ...), -1 for a negative number.
int keyPatternDirection(const BSONElement& elt) {
    if (elt.isNumber() && elt.numberDouble() < 0)
        return -1;
    return 1;
}

}  // namespace

// OrderedIntervalList

bool OrderedIntervalList::isValidFor(int expectedOrientation) const {
    for (const Interval& interval : intervals) {
        // One comparison decides both: a point has equal ends, both
        // inclusive.
        const int orientation = compareIntervalValues(interval.end, interval.start);
        if (orientation == expectedOrientation)
            continue;
        if (orientation == 0 && interval.startInclusive && interval.endInclusive)
            continue;
        return false;
    }
    // Neighbours may share an end value whatever their inclusivity: [1, 3) and [3, 5] compare as 0
    // and pass. For orientation -1 the next start must be equal or lower, as in [5, 3], [2, 1].
    for (std::size_t j = 1; j < intervals.size(); ++j) {
        const int cmp = compareIntervalValues(intervals[j].start, intervals[j - 1].end);
        if (cmp != 0 && cmp != expectedOrientation)
            return false;
    }
    return true;
}

std::string OrderedIntervalList::toString() const {
    StringBuilder text;
    text << "['" << StringData(name) << "']: ";
    for (std::size_t j = 0; j < intervals.size(); ++j) {
        if (j > 0)
            text << ", ";
        text << StringData(intervals[j].toString());
    }
    return text.str();
}

// IndexBounds

bool IndexBounds::isValidFor(const BSONObj& keyPattern, int direction) const {
    if (isSimpleRange) {
        // A range from a key to itself is one point: it reads the same in
        // either direction, so a scan reversed for a sort may use it too.
        const int cmp = sign(endKey.woCompare(startKey, keyPattern, false));
        return cmp == 0 || cmp == direction;
    }
    BSONObjIterator it(keyPattern);
    // Lists and key-pattern fields are paired by position, and a surplus on either side makes the
    // bounds invalid.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!it.hasMore())
            return false;
        if (!fieldIsValidFor(i, it.next(), direction))
            return false;
    }
    return !it.hasMore();
}

// The two signs multiply: a backward scan (-1) over a descending field (-1) needs an ascending
// list (+1).
bool IndexBounds::fieldIsValidFor(std::size_t i, const BSONElement& keyField, int direction) const {
    const OrderedIntervalList& list = fields[i];
    return StringData(list.name) == keyField.fieldNameSlice() &&
        list.isValidFor(direction * keyPatternDirection(keyField));
}

std::string IndexBounds::getFieldName(std::size_t i) const {
    return i < fields.size() ? fields[i].name : std::string();
}

std::size_t IndexBounds::getNumIntervals(std::size_t i) const {
    return i < fields.size() ? fields[i].intervals.size() : 0;
}

// An index out of range gives a default Interval, just as the two accessors above give an empty
// name and a count of 0.
Interval IndexBounds::getInterval(std::size_t i, std::size_t j) const {
    if (i < fields.size() && j < fields[i].intervals.size())
        return fields[i].intervals[j];
    return Interval();
}

std::string IndexBounds::toString() const {
    StringBuilder text;
    if (isSimpleRange) {
        text << "[";
        startKey.toString(text);
        text << ", ";
        if (endKey.isEmpty()) {
            text << "]";
        } else {
            endKey.toString(text);
            text << (endKeyInclusive ? "]" : ")");
        }
        return text.str();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text << ", ";
        text << "field #" << static_cast<int>(i) << StringData(fields[i].toString());
    }
    return text.str();
}

// A simple range gives an empty object. For lists, a start or end that is not set is written as
// MinKey or MaxKey, and inclusivity is not recorded.
BSONObj IndexBounds::toBSON() const {
    BSONObjBuilder builder;
    if (isSimpleRange)
        return builder.obj();
    // The lists and their pairs are written in place, into the one buffer.
    for (const OrderedIntervalList& list : fields) {
        BSONArrayBuilder intervalsBuilder(builder.subarrayStart(list.name));
        for (const Interval& interval : list.intervals) {
            BSONObjBuilder pair(intervalsBuilder.subarrayStart());
            if (interval.start.eoo())
                pair.appendMinKey("0");
            else
                pair.appendAs(interval.start, "0");
            if (interval.end.eoo())
                pair.appendMaxKey("1");
            else
                pair.appendAs(interval.end, "1");
            pair.done();
        }
        intervalsBuilder.done();
    }
    return builder.obj();
}

// Succeeds when the fields are a run of points, then at most one range, then fields that admit
// everything. With a: [5, 5], b: (3, 7], c: [MinKey, MaxKey] the start is {5, 3, MaxKey},
// exclusive, and the end is {5, 7, MaxKey}, inclusive. On false the keys are not written, but the
// two flags may have been.
bool IndexBounds::toSingleKeyRange(BSONObj* startKeyOut, bool* startKeyInclusiveOut, BSONObj* endKeyOut,
                                   bool* endKeyInclusiveOut) const {
    BSONObjBuilder startBuilder;
    BSONObjBuilder endBuilder;
    *startKeyInclusiveOut = true;
    *endKeyInclusiveOut = true;

    std::size_t field = 0;
    for (; field < fields.size(); ++field) {
        const IntervalVector& intervals = fields[field].intervals;
        if (intervals.size() != 1 || !intervals[0].isPoint())
            break;
        // Both ends of a point are equal, so its start serves both keys.
        startBuilder.appendAs(intervals[0].start, "");
        endBuilder.appendAs(intervals[0].start, "");
    }
    // With points alone the two keys are equal and inclusive. Bounds with no fields also end here,
    // with two empty keys.
    if (field == fields.size()) {
        *startKeyOut = startBuilder.obj();
        *endKeyOut = endBuilder.obj();
        return true;
    }

    // The first field that is not a point must hold exactly one interval; a list of several, or an
    // empty one, cannot be expressed as a single range.
    if (fields[field].intervals.size() != 1)
        return false;
    const Interval& range = fields[field].intervals[0];
    startBuilder.appendAs(range.start, "");
    endBuilder.appendAs(range.end, "");
    *startKeyInclusiveOut = range.startInclusive;
    *endKeyInclusiveOut = range.endInclusive;

    // Past the range field every value is admitted; the filler keys sit
    // before or after every key sharing the prefix, so that the range's
    // inclusivity decides alone.
    for (++field; field < fields.size(); ++field) {
        const IntervalVector& intervals = fields[field].intervals;
        // After a range field even a point is refused, because keys with other values in this
        // field would lie between the two ends.
        if (intervals.size() != 1 || !intervals[0].startInclusive || !intervals[0].endInclusive)
            return false;
        const BSONType startType = intervals[0].start.type();
        const BSONType endType = intervals[0].end.type();
        const bool forward = startType == MinKey && endType == MaxKey;
        const bool reverse = startType == MaxKey && endType == MinKey;
        if (!forward && !reverse)
            return false;
        if (forward == *startKeyInclusiveOut)
            startBuilder.appendMinKey("");
        else
            startBuilder.appendMaxKey("");
        if (forward == *endKeyInclusiveOut)
            endBuilder.appendMaxKey("");
        else
            endBuilder.appendMinKey("");
    }
    *startKeyOut = startBuilder.obj();
    *endKeyOut = endBuilder.obj();
    return true;
}

// IndexBoundsChecker

IndexBoundsChecker::IndexBoundsChecker(const IndexBounds* bounds, const BSONObj& keyPattern, int scanDirection)
    : _bounds(bounds), _curInterval(bounds->fields.size(), 0) {
    // Methods index expectedDirection by bounds field, so the key pattern needs at least as many
    // fields as the bounds.
    BSONObjIterator it(keyPattern);
    while (it.hasMore())
        expectedDirection.push_back(keyPatternDirection(it.next()) * scanDirection);
    _keyValues.reserve(_curInterval.size());
}

bool IndexBoundsChecker::getFirstSeekPoint(std::span<const BSONElement*> valueOut,
                                           std::span<bool> inclusiveOut) {
    verify(valueOut.size() == _bounds->fields.size());
    verify(inclusiveOut.size() == _bounds->fields.size());
    // A field without intervals admits no key, so there is nowhere to start. Checking all the
    // lists first leaves the outputs untouched on false and makes intervals[0] below valid.
    for (const OrderedIntervalList& list : _bounds->fields) {
        if (list.intervals.empty())
            return false;
    }
    for (std::size_t i = 0; i < _bounds->fields.size(); ++i) {
        const Interval& first = _bounds->fields[i].intervals[0];
        // The caller receives pointers into the bounds' own intervals, not copies, so they hold
        // only while those intervals stay in place.
        valueOut[i] = &first.start;
        inclusiveOut[i] = first.startInclusive;
    }
    return true;
}

// BEHIND and AHEAD are meant in scan order, not value order. For direction -1 and the interval [9,
// 4), the value 10 is BEHIND, 9 is WITHIN and 4 is AHEAD, because the end is excluded.
IndexBoundsChecker::KeyPosition IndexBoundsChecker::compareToInterval(const Interval& interval,
                                                                      const BSONElement& value,
                                                                      int expectedDirection) {
    const int startCmp = compareIntervalValues(value, interval.start);
    if (!(startCmp == expectedDirection || (startCmp == 0 && interval.startInclusive)))
        return BEHIND;
    const int endCmp = compareIntervalValues(value, interval.end);
    if (!(endCmp == -expectedDirection || (endCmp == 0 && interval.endInclusive)))
        return AHEAD;
    return WITHIN;
}

// The list is oriented (isValidFor): being AHEAD of interval i holds for a
// leading run of the intervals and for none after it, so the first interval
// that the value is not past is found by binary search. It is the one a walk
// from the front would stop at: BEHIND it when the value fails its start
// test, else WITHIN it.
IndexBoundsChecker::KeyPosition IndexBoundsChecker::locateInList(const BSONElement& value,
                                                                 const OrderedIntervalList& list,
                                                                 int expectedDirection, std::size_t* intervalIndex) {
    // This is the end test of compareToInterval. Both must agree on inclusivity, or checkKey would
    // place the same value differently in its two passes.
    const auto isPast = [&](const Interval& interval) {
        const int endCmp = compareIntervalValues(value, interval.end);
        return !(endCmp == -expectedDirection || (endCmp == 0 && interval.endInclusive));
    };
    const auto found = std::partition_point(list.intervals.begin(), list.intervals.end(), isPast);
    // The value is past the whole list, or the list is empty; *intervalIndex keeps what the caller
    // put there. For [1, 3], [5, 7] the value 8 ends here, while 4 gives BEHIND with index 1.
    if (found == list.intervals.end())
        return AHEAD;
    *intervalIndex = static_cast<std::size_t>(found - list.intervals.begin());
    const int startCmp = compareIntervalValues(value, found->start);
    if (!(startCmp == expectedDirection || (startCmp == 0 && found->startInclusive)))
        return BEHIND;
    return WITHIN;
}

// Searches each list afresh and leaves _curInterval alone, so it can be called at any point of a
// scan. Just the fields that both the key and the bounds have are compared.
bool IndexBoundsChecker::isKeyInBounds(const BSONObj& key) const {
    BSONObjIterator it(key);
    std::size_t field = 0;
    while (it.hasMore() && field < _bounds->fields.size()) {
        const BSONElement value = it.next();
        std::size_t where = 0;
        if (locateInList(value, _bounds->fields[field], expectedDirection[field], &where) != WITHIN)
            return false;
        ++field;
    }
    return true;
}

// Tests each value against its field's current interval alone, so a value outside may still fit
// another interval of the list; checkKey sorts that out. When all fit, *where is the field count.
IndexBoundsChecker::KeyPosition IndexBoundsChecker::findFirstFieldOutside(const PerField<BSONElement>& keyValues,
                                                                          std::size_t* where) const {
    for (std::size_t i = 0; i < keyValues.size(); ++i) {
        const KeyPosition position =
            compareToInterval(_bounds->fields[i].intervals[_curInterval[i]], keyValues[i], expectedDirection[i]);
        if (position != WITHIN) {
            *where = i;
            return position;
        }
    }
    *where = keyValues.size();
    return WITHIN;
}

// Tells whether a later key could still be in bounds with a different prefix. The first fieldCount
// values must already lie within their current intervals. With fieldCount 0 there is no prefix to
// move, and the answer is false.
bool IndexBoundsChecker::prefixCanAdvance(std::size_t fieldCount, const PerField<BSONElement>& keyValues) const {
    for (std::size_t i = 0; i < fieldCount; ++i) {
        const OrderedIntervalList& list = _bounds->fields[i];
        if (_curInterval[i] != list.intervals.size() - 1)
            return true;
        const Interval& last = list.intervals.back();
        // The value lies within the interval and the end is excluded, so it is still short of the
        // end.
        if (!last.endInclusive)
            return true;
        if (compareIntervalValues(keyValues[i], last.end) == -expectedDirection[i])
            return true;
    }
    return false;
}

// Slots before from are not written: for those fields the caller has the key's own prefix, whose
// length checkKey reports.
void IndexBoundsChecker::fillSeekTargets(std::size_t from, std::span<const BSONElement*> out,
                                         std::span<bool> incOut) const {
    for (std::size_t i = from; i < _curInterval.size(); ++i) {
        const Interval& interval = _bounds->fields[i].intervals[_curInterval[i]];
        out[i] = &interval.start;
        incOut[i] = interval.startInclusive;
    }
}

// Take a: [1, 3], [5, 7] and b: [2, 2], both ascending. {4, 2} falls in a gap of a: MUST_ADVANCE
// with prefix 0 and seek targets 5 and 2. {2, 9} is past all of b, so the scan must skip every key
// starting with 2: prefix 1, skipPastPrefix true. {7, 9} has a at its last end and b past its
// list: DONE.
IndexBoundsChecker::KeyState IndexBoundsChecker::checkKey(const BSONObj& key, int* prefixFieldCount,
                                                          bool* skipPastPrefix,
                                                          std::span<const BSONElement*> out,
                                                          std::span<bool> incOut) {
    verify(_curInterval.size() > 0);
    verify(out.size() == _curInterval.size());
    verify(incOut.size() == _curInterval.size());

    _keyValues.clear();
    BSONObjIterator it(key);
    while (it.hasMore())
        _keyValues.push_back(it.next());
    verify(_keyValues.size() == _curInterval.size());

    std::size_t field = 0;
    KeyPosition position = findFirstFieldOutside(_keyValues, &field);
    if (position == WITHIN)
        return VALID;

    // A later field starts over when an earlier one moves on, so its current interval can be too
    // far along. With b: [2, 3], [6, 8], the key {1, 7} leaves b at interval 1; {2, 2} is then
    // BEHIND it, and going back to interval 0 makes the key VALID.
    if (position == BEHIND) {
        for (std::size_t i = field; i < _curInterval.size(); ++i)
            _curInterval[i] = 0;
        position = findFirstFieldOutside(_keyValues, &field);
        if (position == WITHIN)
            return VALID;
        // Still BEHIND after the reset means the value lies before the field's first interval, so
        // the scan seeks to that interval's start under the same prefix.
        if (position == BEHIND) {
            *prefixFieldCount = static_cast<int>(field);
            *skipPastPrefix = false;
            fillSeekTargets(field, out, incOut);
            return MUST_ADVANCE;
        }
    }

    // The fields before this one are WITHIN their current intervals, which prefixCanAdvance relies
    // on below.
    verify(AHEAD == position);
    std::size_t firstNonContainedField = field;
    for (; firstNonContainedField < _curInterval.size(); ++firstNonContainedField) {
        const std::size_t f = firstNonContainedField;
        std::size_t intervalIndex = _curInterval[f];
        // The search covers the whole list, so a stale current interval in a later field does no
        // harm here.
        const KeyPosition where = locateInList(_keyValues[f], _bounds->fields[f], expectedDirection[f], &intervalIndex);
        if (where == WITHIN) {
            _curInterval[f] = intervalIndex;
            continue;
        }
        if (where == BEHIND) {
            _curInterval[f] = intervalIndex;
            // Field f will move to a greater position in scan order, and the fields after it then
            // begin again at their first intervals.
            for (std::size_t i = f + 1; i < _curInterval.size(); ++i)
                _curInterval[i] = 0;
            *prefixFieldCount = static_cast<int>(f);
            *skipPastPrefix = false;
            fillSeekTargets(f, out, incOut);
            return MUST_ADVANCE;
        }
        verify(AHEAD == where);
        // No interval of f is left for this prefix. If the prefix itself cannot move on, no later
        // key can match.
        if (!prefixCanAdvance(f, _keyValues))
            return DONE;
        *prefixFieldCount = static_cast<int>(f);
        *skipPastPrefix = true;
        // The next key will have a new prefix, so f and the fields after it start over. The seek
        // targets are not filled in on this path.
        for (std::size_t i = f; i < _curInterval.size(); ++i)
            _curInterval[i] = 0;
        return MUST_ADVANCE;
    }
    // The loop runs to its end only when each field it visited was WITHIN an interval, now
    // recorded in _curInterval.
    verify(firstNonContainedField == _curInterval.size());
    return VALID;
}

}  // namespace telvo
