/*
 * Answers what keys and key ranges a pattern document implies, and how one pattern relates to
 * another. For a query, boundsForRanges turns each field's intervals into a list of bound pairs
 * with fieldBoundList, and joinFieldBoundLists folds those lists, in pattern order, into bounds
 * over the whole key. The join takes a list's first and last pairs as its span, so each field's
 * list has to arrive sorted in key order. The methods share only the pattern document, which none
 * of them changes.
 */
#include "telvo/db/query/key_pattern.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/query/queryutil.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Checked before each pair is added, so a field with exactly 4,000,000 pairs passes and the next
// pair throws.
constexpr std::size_t kMaxBoundPairs = 4000000;

// Hashed patterns and their bounds use the seed of a default hashed index.
constexpr std::int32_t kDefaultHashSeed = 0;

// Appends without looking for duplicate names, so the callers keep the two field sets apart. An
// empty front gives just the fields of back, which is how the first pattern field is joined.
BSONObj concatenated(const BSONObj& front, const BSONObj& back) {
    BSONObjBuilder b;
    b.appendElements(front);
    b.appendElements(back);
    return b.obj();
}

BSONObj valueUnder(StringData name, const BSONElement& value) {
    BSONObjBuilder b;
    b.appendAs(value, name);
    return b.obj();
}

BSONObj hashUnder(StringData name, const BSONElement& value) {
    BSONObjBuilder b;
    // The cast selects the append overload that stores a 64-bit integer.
    b.append(name, static_cast<long long>(BSONElementHasher::hash64(value, kDefaultHashSeed)));
    return b.obj();
}

bool isUnitDirection(const BSONElement& e) {
    if (!e.isNumber())
        return false;
    // The conversion drops fractions, so 1.9 counts as 1 and -1.2 as -1.
    const int direction = e.numberInt();
    return direction == 1 || direction == -1;
}

}  // namespace

// An owned document keeps the bytes alive for as long as the pattern, even when the caller passes
// a view into its own buffer.
KeyPattern::KeyPattern(const BSONObj& pattern) : _pattern(pattern.getOwned()) {}

bool KeyPattern::isAscendingField(const BSONElement& fieldExpression) {
    return fieldExpression.isNumber() && fieldExpression.numberInt() == 1;
}

bool KeyPattern::isDescendingField(const BSONElement& fieldExpression) {
    return fieldExpression.isNumber() && fieldExpression.numberInt() == -1;
}

bool KeyPattern::isHashedField(const BSONElement& fieldExpression) {
    return fieldExpression.type() == String && fieldExpression.str() == "hashed";
}

bool KeyPattern::isIdOnlyPattern(const BSONObj& pattern) {
    BSONObjIterator i(pattern);
    if (!i.hasMore())
        return false;
    const BSONElement first = i.next();
    // The closing hasMore check runs after the only field has been read, so { _id: 1, a: 1 } is
    // turned down; { _id: "hashed" } fails the direction test.
    return std::strcmp(first.fieldName(), "_id") == 0 && isUnitDirection(first) && !i.hasMore();
}

BSONObj KeyPattern::extractKeyFromDoc(const BSONObj& doc) const {
    if (_pattern.isEmpty())
        return BSONObj();
    const BSONElement first = _pattern.firstElement();
    // Only the first field is tested for hashing. A document without that field still gets a key,
    // made from the hash of an absent element, while the unhashed path leaves missing fields out.
    if (isHashedField(first))
        return hashUnder(first.fieldNameSlice(), doc.getFieldByDottedPath(first.fieldNameSlice()));
    return doc.extractFields(_pattern);
}

BSONObj KeyPattern::padRangeBound(const BSONObj& bound, bool upperInclusive) const {
    BSONObjBuilder b;
    BSONObjIterator boundFields(bound);
    BSONObjIterator patternFields(_pattern);
    while (boundFields.hasMore()) {
        const BSONElement boundField = boundFields.next();
        // The count is checked before the pattern iterator moves, because next needs a remaining
        // field.
        massert(16649, "keyPattern " + _pattern.toString() + " shorter than bound " + bound.toString(),
                patternFields.hasMore());
        const BSONElement patternField = patternFields.next();
        massert(16634,
                "field names of bound " + bound.toString() + " do not match those of keyPattern " +
                    _pattern.toString(),
                std::strcmp(boundField.fieldName(), patternField.fieldName()) == 0);
        b.append(boundField);
    }
    while (patternFields.hasMore()) {
        const BSONElement patternField = patternFields.next();
        // Wide enough to negate the most negative 32-bit direction.
        long long direction = patternField.isNumber() ? patternField.numberInt() : 1;
        // Under { a: 1, b: 1, c: -1 } the bound { a: 5 } becomes { a: 5, b: MinKey, c: MaxKey } as
        // a lower end and { a: 5, b: MaxKey, c: MinKey } when upperInclusive is set. A field that
        // is not a number pads as an ascending one.
        if (upperInclusive)
            direction = -direction;
        // Zero is its own negation, so a direction of 0 takes MaxKey for both kinds of bound.
        if (direction > 0)
            b.appendMinKey(patternField.fieldNameSlice());
        else
            b.appendMaxKey(patternField.fieldNameSlice());
    }
    return b.obj();
}

BoundList KeyPattern::boundsForRanges(const FieldRangeSet& queryRanges) const {
    std::vector<BoundList> fieldLists;
    BSONObjIterator i(_pattern);
    while (i.hasMore()) {
        const BSONElement patternElement = i.next();
        // The range is looked up by the pattern's field name, and the pattern element goes along
        // because its value decides how the intervals are turned into pairs.
        fieldLists.push_back(fieldBoundList(queryRanges.range(patternElement.fieldName()).intervals(), patternElement));
    }
    return joinFieldBoundLists(fieldLists);
}

// The inclusive marks of the intervals are dropped, so an open end is covered as if it were
// closed. A field that is neither ascending, descending nor hashed yields an empty list.
BoundList KeyPattern::fieldBoundList(const std::vector<RangeInterval>& intervals,
                                     const BSONElement& patternElement) {
    const StringData name = patternElement.fieldNameSlice();
    const bool ascending = isAscendingField(patternElement);
    const bool descending = isDescendingField(patternElement);
    const bool hashed = isHashedField(patternElement);
    BoundList bounds;
    for (const RangeInterval& interval : intervals) {
        if (ascending) {
            bounds.emplace_back(valueUnder(name, interval._lower._bound), valueUnder(name, interval._upper._bound));
        } else if (descending) {
            bounds.emplace_back(valueUnder(name, interval._upper._bound), valueUnder(name, interval._lower._bound));
        } else if (hashed && interval.isPoint()) {
            const BSONObj point = hashUnder(name, interval._lower._bound);
            bounds.emplace_back(point, point);
        } else if (hashed) {
            // Hashing scatters a range over the whole key space.
            BSONObjBuilder lower, upper;
            lower.appendMinKey(name);
            upper.appendMaxKey(name);
            // One range makes the points gathered so far redundant, and later intervals could add
            // nothing to the full span, so the loop ends here.
            bounds.clear();
            bounds.emplace_back(lower.obj(), upper.obj());
            break;
        }
    }
    if (descending) {
        // The ends were swapped pair by pair; reversing the list puts the pairs in key order too.
        // [1, 2] and [5, 6] become (6, 5), (2, 1).
        std::reverse(bounds.begin(), bounds.end());
    } else if (hashed) {
        // Hashes do not follow the order of the values they come from, so the points are sorted
        // again by hash.
        std::sort(bounds.begin(), bounds.end(), [](const auto& left, const auto& right) {
            const int byLower = left.first.woCompare(right.first, BSONObj(), true);
            if (byLower != 0)
                return byLower < 0;
            return left.second.woCompare(right.second, BSONObj(), true) < 0;
        });
    }
    return bounds;
}

BoundList KeyPattern::joinFieldBoundLists(const std::vector<BoundList>& fieldLists) {
    BoundList pairs;
    // One pair of empty documents gives the first field something to extend, and is the whole
    // result when there are no fields.
    pairs.emplace_back(BSONObj(), BSONObj());
    bool pointOnly = true;
    for (const BoundList& field : fieldLists) {
        // While pointOnly holds there is exactly one pair, since this branch extends it in place
        // and the next one clears the flag.
        if (pointOnly && field.size() == 1 && field.front().first.equal(field.front().second)) {
            for (auto& pair : pairs) {
                pair.first = concatenated(pair.first, field.front().first);
                pair.second = concatenated(pair.second, field.front().second);
            }
        } else if (pointOnly) {
            // Runs at most once, for the first field that is not a single point. An empty field
            // makes the product empty, and no later field can add a pair to it.
            pointOnly = false;
            BoundList product;
            for (const auto& pair : pairs) {
                for (const auto& fieldPair : field) {
                    uassert(16452, "combinatorial limit of $in partitioning of results exceeded",
                            product.size() < kMaxBoundPairs);
                    product.emplace_back(concatenated(pair.first, fieldPair.first),
                                         concatenated(pair.second, fieldPair.second));
                }
            }
            pairs = std::move(product);
        } else if (field.empty()) {
            // A later field with no pair (no key can satisfy it, or a field
            // kind with no ordered bounds) has no span to extend by; like an
            // empty field met earlier it leaves no pair.
            return BoundList();
        } else {
            // From here on the keys of one pair may no longer be contiguous in this field, so only
            // its outer ends are used: a in {1, 2} with b in {3, 4} gives { a: 1, b: 3 } to { a:
            // 1, b: 4 } and the same for a: 2.
            for (auto& pair : pairs) {
                pair.first = concatenated(pair.first, field.front().first);
                pair.second = concatenated(pair.second, field.back().second);
            }
        }
    }
    return pairs;
}

bool KeyPattern::isSpecial() const {
    // An empty pattern has no field to fail the test and is not special.
    BSONObjIterator i(_pattern);
    while (i.hasMore()) {
        if (!isUnitDirection(i.next()))
            return true;
    }
    return false;
}

bool KeyPattern::fitsWithin(const BSONObj& other) const {
    BSONObjIterator i(_pattern);
    while (i.hasMore()) {
        const BSONElement mine = i.next();
        // Fields are found by name, so their order plays no part.
        const BSONElement theirs = other.getField(mine.fieldNameSlice());
        if (theirs.eoo())
            return false;
        // A plain direction in the other pattern serves any value of this one, even a "2d" field;
        // otherwise the two values must compare equal, as 2 and 2.0 do.
        if (isUnitDirection(theirs))
            continue;
        if (theirs.woCompare(mine, true) != 0)
            return false;
    }
    return true;
}

}  // namespace telvo
