// IndexBounds: which keys an index scan may return. In list form, one
// OrderedIntervalList per key-pattern field, in key-pattern order; a key is
// in bounds when each of its fields lies in one interval of its field's
// list. In simple form, a start key and an end key (a scan between explicit
// minimum and maximum keys).
//
// Orientation: in the list of field f, each interval runs from start to end
// in the direction the scan meets the field's values (the field's direction
// in the key pattern times the scan direction), and neighbours follow each
// other in that direction; isValidFor checks it, the checker relies on it.
//
// IndexBoundsChecker runs over the keys an index scan reads: it says whether
// a key is in bounds and, when not, where the scan must jump next. It points
// at bounds it does not own, which must outlive it; one checker serves one
// scan on one thread. Both bounds types are plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/interval.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// The intervals of one field's list. Most lists hold one interval (a point,
// a range or every value), which lives in the list itself: copying a list
// out of the planner's memo or dropping a solution's bounds then costs no
// allocation.
using IntervalVector = boost::container::small_vector<Interval, 1>;

class OrderedIntervalList {
public:
    // Provided, so that a value-initialized list (a resize of the bounds'
    // fields) is built by its members alone, not first cleared whole.
    OrderedIntervalList() {}
    explicit OrderedIntervalList(const std::string& fieldName) : name(fieldName) {}

    // Every interval runs, and neighbours follow, in orientation o (+1 or
    // -1); a point passes either way, and touching neighbours are accepted.
    bool isValidFor(int expectedOrientation) const;
    // "['a']: [1, 1], [3, 5)".
    std::string toString() const;

    IntervalVector intervals;
    // The key-pattern field (dotted path as spelled there).
    std::string name;
};

class IndexBounds {
public:
    IndexBounds() : isSimpleRange(false), endKeyInclusive(false) {}

    // Whether the bounds suit a scan in direction (+1 or -1) of an index with
    // that key pattern. In simple form a start key equal to the end key is a
    // single point, valid for either direction.
    bool isValidFor(const BSONObj& keyPattern, int direction) const;
    // The part of isValidFor that judges list i (which must exist) against
    // keyField, the key-pattern field at its position: the list bears the
    // field's name and suits a scan in direction over it.
    bool fieldIsValidFor(std::size_t i, const BSONElement& keyField, int direction) const;

    std::size_t size() const {
        return fields.size();
    }
    // The empty string, 0 or the empty interval when out of range.
    std::string getFieldName(std::size_t i) const;
    std::size_t getNumIntervals(std::size_t i) const;
    Interval getInterval(std::size_t i, std::size_t j) const;

    // "field #0['a']: [1, 1], field #1['b']: [MinKey, MaxKey]", or in simple
    // form "[startKey, endKey]" / ")".
    std::string toString() const;
    // Explain form: {a: [[1, 1]], ...}; EOO ends show as MinKey / MaxKey.
    // The simple form gives an empty document.
    BSONObj toBSON() const;

    // Whether the list form describes one contiguous range of compound keys:
    // leading point intervals, then at most one field with a single interval,
    // then only fields with the single all-values interval (either way
    // round). On true the keys and flags describe that range (field names
    // empty); on false the outputs hold nothing to rely on.
    bool toSingleKeyRange(BSONObj* startKeyOut, bool* startKeyInclusiveOut, BSONObj* endKeyOut,
                          bool* endKeyInclusiveOut) const;

    // Held in place for an index of up to two fields, the common compound
    // index, so that a scan's bounds cost no allocation of their own.
    static constexpr std::size_t kInlineFields = 2;
    boost::container::small_vector<OrderedIntervalList, kInlineFields> fields;

    bool isSimpleRange;
    BSONObj startKey;
    BSONObj endKey;
    bool endKeyInclusive;
};

// Where a scan seeks next: a value and an inclusivity for each key field,
// which the checker fills and the B-tree's seek reads. The values point
// into the bounds. Held in place for an index of up to four fields, so that
// a scan's seek targets cost no allocation.
class IndexSeekPoint {
public:
    IndexSeekPoint() = default;

    // fieldCount slots, each without a value and exclusive.
    void reset(std::size_t fieldCount) {
        _values.assign(fieldCount, nullptr);
        _inclusive.assign(fieldCount, false);
    }

    std::span<const BSONElement*> values() {
        return {_values.data(), _values.size()};
    }
    std::span<bool> inclusive() {
        return {_inclusive.data(), _inclusive.size()};
    }
    std::span<const BSONElement* const> values() const {
        return {_values.data(), _values.size()};
    }
    std::span<const bool> inclusive() const {
        return {_inclusive.data(), _inclusive.size()};
    }

private:
    static constexpr std::size_t kInlineFields = 4;
    boost::container::small_vector<const BSONElement*, kInlineFields> _values;
    boost::container::small_vector<bool, kInlineFields> _inclusive;
};

class IndexBoundsChecker {
public:
    // Where a key value lies relative to an interval, seen in scan direction.
    enum KeyPosition {
        BEHIND = -1,
        WITHIN = 0,
        AHEAD = 1,
    };

    enum KeyState {
        // In bounds: use the key.
        VALID = 0,
        // Out of bounds: seek as advised.
        MUST_ADVANCE = 1,
        // No later key can be in bounds.
        DONE = 2,
    };

    // bounds (list form) must outlive the checker.
    IndexBoundsChecker(const IndexBounds* bounds, const BSONObj& keyPattern, int scanDirection);

    // Where the scan starts: slot i gets the start of field i's first
    // interval and its inclusivity. Both must have one slot per
    // field (verify). False when some field's list is empty: nothing can be
    // in bounds and the scan must not call checkKey.
    bool getFirstSeekPoint(std::span<const BSONElement*> valueOut, std::span<bool> inclusiveOut);

    // Whether each field of key lies in some interval of its list; does not
    // use or move the current intervals.
    bool isKeyInBounds(const BSONObj& key) const;

    // The verdict on the next key of the scan, moving the current intervals.
    // For MUST_ADVANCE: the target keeps the first *prefixFieldCount values of
    // key; with *skipPastPrefix it is past every key with that prefix,
    // else its later fields come from out (slot i inclusive per incOut).
    // out and incOut must have one slot per field (verify).
    KeyState checkKey(const BSONObj& key, int* prefixFieldCount, bool* skipPastPrefix,
                      std::span<const BSONElement*> out, std::span<bool> incOut);

    // checkKey for the bounds of one field, the key's value not read but
    // compared with an end of interval i of the field's list by
    // compare(i, atEnd, sign): true with sign set to the sign (-1, 0 or 1)
    // that compareIntervalValues of the value and the interval's start
    // (atEnd false) or end (atEnd true) gives, false for nothing. The
    // verdict, the advice and the move of the current interval are
    // checkKey's for the key of that value; nothing, with the current
    // interval unchanged, as soon as compare answers nothing.
    template <class Compare>
    std::optional<KeyState> checkSingleFieldKey(Compare&& compare, int* prefixFieldCount, bool* skipPastPrefix,
                                                std::span<const BSONElement*> out, std::span<bool> incOut);

    // The position of value against interval in expected direction.
    static KeyPosition compareToInterval(const Interval& interval, const BSONElement& value,
                                         int expectedDirection);

private:
    // The per-field state of an index of up to kInlineFields fields lives in
    // the checker itself: a point lookup opens one checker, and each
    // allocation of its opening would be paid once per lookup.
    static constexpr std::size_t kInlineFields = 4;
    template <class T>
    using PerField = boost::container::small_vector<T, kInlineFields>;

    // The first field, from 0, whose value is not WITHIN its current
    // interval: its number in *where and its position; WITHIN when none.
    KeyPosition findFirstFieldOutside(const PerField<BSONElement>& keyValues, std::size_t* where) const;
    // Whether a field among the first fieldCount is not yet at its end.
    bool prefixCanAdvance(std::size_t fieldCount, const PerField<BSONElement>& keyValues) const;
    // Fills out and incOut from field `from` on with current interval starts.
    void fillSeekTargets(std::size_t from, std::span<const BSONElement*> out, std::span<bool> incOut) const;
    static KeyPosition locateInList(const BSONElement& value, const OrderedIntervalList& list, int expectedDirection,
                                    std::size_t* intervalIndex);

    const IndexBounds* _bounds;
    PerField<std::size_t> _curInterval;
    PerField<int> expectedDirection;
    // Reused between keys so that checkKey allocates nothing per key.
    PerField<BSONElement> _keyValues;
};

template <class Compare>
std::optional<IndexBoundsChecker::KeyState> IndexBoundsChecker::checkSingleFieldKey(
    Compare&& compare, int* prefixFieldCount, bool* skipPastPrefix, std::span<const BSONElement*> out,
    std::span<bool> incOut) {
    verify(_curInterval.size() == 1);
    verify(out.size() == 1);
    verify(incOut.size() == 1);
    const IntervalVector& intervals = _bounds->fields[0].intervals;
    const int expected = expectedDirection[0];
    // The halves of compareToInterval's test: 1 when passed, 0 when failed,
    // -1 when compare answers nothing.
    const auto passesStart = [&](std::size_t i) __attribute__((always_inline)) {
        int cmp;
        if (!compare(i, false, cmp))
            return -1;
        return cmp == expected || (cmp == 0 && intervals[i].startInclusive) ? 1 : 0;
    };
    const auto isPast = [&](std::size_t i) __attribute__((always_inline)) {
        int cmp;
        if (!compare(i, true, cmp))
            return -1;
        return cmp == -expected || (cmp == 0 && intervals[i].endInclusive) ? 0 : 1;
    };
    const auto adviseStartOf = [&](std::size_t i) {
        _curInterval[0] = i;
        *prefixFieldCount = 0;
        *skipPastPrefix = false;
        out[0] = &intervals[i].start;
        incOut[0] = intervals[i].startInclusive;
        return MUST_ADVANCE;
    };

    // compareToInterval with the current interval, then, for a value behind
    // it, with the first.
    std::size_t current = _curInterval[0];
    int start = passesStart(current);
    if (start == 0 && current != 0) {
        current = 0;
        start = passesStart(0);
    } else if (start == 0) {
        current = 0;
    }
    if (start < 0)
        return std::nullopt;
    if (start == 0)
        return adviseStartOf(0);
    const int pastCurrent = isPast(current);
    if (pastCurrent < 0)
        return std::nullopt;
    if (pastCurrent == 0) {
        _curInterval[0] = current;
        return VALID;
    }

    // locateInList's search for the first interval the value is not past,
    // which lies after the current one. A scan over many points most often
    // comes from a point to a key before or in the next: that interval is
    // tried before the rest of the list is halved.
    std::size_t low = current + 1;
    std::size_t high = intervals.size();
    if (low < high) {
        const int pastNext = isPast(low);
        if (pastNext < 0)
            return std::nullopt;
        if (pastNext != 0)
            ++low;
        else
            high = low;
    }
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int past = isPast(middle);
        if (past < 0)
            return std::nullopt;
        if (past != 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == intervals.size()) {
        // No interval of the only field is left.
        _curInterval[0] = current;
        return DONE;
    }
    const int startOfFound = passesStart(low);
    if (startOfFound < 0)
        return std::nullopt;
    if (startOfFound == 0)
        return adviseStartOf(low);
    _curInterval[0] = low;
    return VALID;
}

}  // namespace telvo
