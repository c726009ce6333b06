// IndexBoundsBuilder: turns one predicate of a query's match tree into the
// interval list of one index field and says how tight that list is; it also
// intersects and merges lists, builds bounds that cover a whole index and
// orients finished bounds for the direction of a scan. Stateless: every
// operation is static and may be called from any thread.
//
// Every interval it makes owns its data, built over a fresh object with
// empty field names. Broken preconditions (a predicate kind it has no bounds
// for, a range on a hashed field, lists of different names, bounds that do
// not suit the scan) are internal assertions that abandon the planning of
// the query; an empty list is a legal result meaning no key can match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/db/query/interval.h"

namespace telvo {

struct IndexEntry;
class RegexMatchExpression;

// Steps through key fields read ahead as BSONObjIterator steps through
// their pattern: next() past the last one gives an EOO element.
class KeyFieldCursor {
public:
    KeyFieldCursor(const BSONElement* first, std::size_t count) : _next(first), _end(first + count) {}
    bool hasMore() const {
        return _next < _end;
    }
    BSONElement next() {
        return _next < _end ? *_next++ : BSONElement();
    }

private:
    const BSONElement* _next;
    const BSONElement* _end;
};

class IndexBoundsBuilder {
public:
    // How well a list stands for the predicate it came from.
    enum BoundsTightness {
        // Exactly the matching values: the predicate need not be checked.
        EXACT = 0,
        // A superset; the predicate is checked on the fetched document.
        INEXACT_FETCH = 1,
        // A superset; the predicate can be checked on the index key.
        INEXACT_COVERED = 2,
    };

    // [MinKey, MaxKey], both inclusive.
    static Interval allValues();
    // obj must own its buffer; the interval shares it.
    static Interval makePointInterval(const BSONObj& obj);
    static Interval makePointInterval(const std::string& str);
    // From obj's first to its second element (verify "it.more()").
    static Interval makeRangeInterval(const BSONObj& obj, bool startInclusive, bool endInclusive);
    static Interval makeRangeInterval(const std::string& start, const std::string& end, bool startInclusive,
                                      bool endInclusive);

    // {"": value}.
    static BSONObj elementAsObject(const BSONElement& elt);
    // {"": NumberLong hash of the value with seed 0}.
    static BSONObj hashedPointObject(const BSONElement& elt);
    // Whether obj's first two elements share a canonical type class.
    static bool sameTypeClass(const BSONObj& obj);

    // The literal prefix every match of the pattern starts with, or empty.
    static std::string regexPrefix(const std::string& pattern, const std::string& flags, BoundsTightness* tightnessOut);
    static void translateRegex(const RegexMatchExpression* rme, OrderedIntervalList* oil,
                               BoundsTightness* tightnessOut);
    // The list is left in interval start order.
    static void translateEquality(const BSONElement& data, bool isHashed, OrderedIntervalList* oil,
                                  BoundsTightness* tightnessOut);

    // Names the list after elt and appends the predicate's intervals, sorted
    // and merged. On a hashed field only equality and $in without regular
    // expressions have bounds (verify).
    static void translate(const MatchExpression* expr, const BSONElement& elt, const IndexEntry& index,
                          OrderedIntervalList* oilOut, BoundsTightness* tightnessOut);
    // Translates into a new list and intersects it into oilOut.
    static void translateAndIntersect(const MatchExpression* expr, const BSONElement& elt, const IndexEntry& index,
                                      OrderedIntervalList* oilOut, BoundsTightness* tightnessOut);
    // Translates, appending to oilOut, then merges oilOut.
    static void translateAndUnion(const MatchExpression* expr, const BSONElement& elt, const IndexEntry& index,
                                  OrderedIntervalList* oilOut, BoundsTightness* tightnessOut);

    // Replaces oilOut's intervals by the intersection of both lists, which
    // must carry the same name.
    static void intersectize(const OrderedIntervalList& arg, OrderedIntervalList* oilOut);
    // Sorts and merges the list in place.
    static void unionize(OrderedIntervalList* oilOut);

    static void allValuesForField(const BSONElement& elt, OrderedIntervalList* out);
    // Bounds admitting every key of the index, aligned for a forward scan.
    static void allValuesBounds(const BSONObj& keyPattern, IndexBounds* bounds);
    // Orients every list for a scan in scanDir and checks the result. Bit i
    // of ascendingFields (i < 64) tells that list i, as handed in, bears the
    // name of key-pattern field i and runs ascending (isValidFor(1) holds
    // for it): where the field's order is a plain -1 or 1 that list is known
    // to pass once oriented, and is not judged again.
    static void alignBounds(IndexBounds* bounds, const BSONObj& kp, int scanDir = 1,
                            std::uint64_t ascendingFields = 0);
    // alignBounds with kp's fields handed in: keyFields[0, fieldCount) are
    // the elements of kp, in order.
    static void alignBoundsAlong(IndexBounds* bounds, const BSONObj& kp, const BSONElement* keyFields,
                                 std::size_t fieldCount, int scanDir, std::uint64_t ascendingFields);
};

}  // namespace telvo
