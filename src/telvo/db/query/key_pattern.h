// KeyPattern: the document that names the fields of an index or a shard key
// and gives each a direction or a kind ({ a: 1, b: -1 }, { x: "hashed" }),
// with the questions the index and sharding layers ask of it: a document's
// key under the pattern, the completion of a partial range bound, the key
// ranges that a query's field ranges cover, and how patterns relate.
//
// A field is ascending when its value is a number whose 32-bit conversion is
// 1, descending when it is -1, hashed when it is the string "hashed"; any
// other value gives no direction.
//
// A KeyPattern shares the pattern's reference-counted bytes; copies are
// cheap. It never changes after construction, so any number of threads may
// use one at once.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class FieldRangeSet;
struct RangeInterval;

// (lower, upper) pairs in the key order of a pattern: for a descending field
// the lower document holds the larger value. Both ends are keys of the key
// space; a pair carries no inclusive or exclusive marks.
using BoundList = std::vector<std::pair<BSONObj, BSONObj>>;

class KeyPattern {
public:
    explicit KeyPattern(const BSONObj& pattern);

    // The pattern document, shared.
    const BSONObj& toBSON() const {
        return _pattern;
    }

    // The document's key, under the pattern's field names. A hashed first
    // field gives only that field, holding the hash (seed 0) of its value.
    // Fields the document lacks are left out.
    BSONObj extractKeyFromDoc(const BSONObj& doc) const;

    // The bound extended to every pattern field with MinKey or MaxKey, so
    // that it covers the keys that start with it (upperInclusive: from
    // above). massert 16649 when the bound has more fields than the
    // pattern, 16634 when a field name differs from the pattern's.
    BSONObj padRangeBound(const BSONObj& bound, bool upperInclusive) const;

    // The bound list covering every key a document matching the query's
    // field ranges can have; its documents hold every pattern field in
    // order. uassert 16452 beyond 4,000,000 pairs.
    BoundList boundsForRanges(const FieldRangeSet& queryRanges) const;

    // The bound list of one field, its documents holding that one field.
    static BoundList fieldBoundList(const std::vector<RangeInterval>& intervals,
                                    const BSONElement& patternElement);

    // The step of boundsForRanges that joins the fields' bound lists, given
    // in pattern order: points of leading fields multiply the list, the
    // first field that is more than one point multiplies it once more, and
    // every later field extends each pair by its whole span. A field with no
    // pairs leaves no pair at all.
    static BoundList joinFieldBoundLists(const std::vector<BoundList>& fieldLists);

    // Some field is neither ascending nor descending.
    bool isSpecial() const;

    // Every field of this pattern can be served by the other pattern.
    bool fitsWithin(const BSONObj& other) const;

    // Exactly { _id: 1 } or { _id: -1 } under the direction rules.
    static bool isIdOnlyPattern(const BSONObj& pattern);

    static bool isAscendingField(const BSONElement& fieldExpression);
    static bool isDescendingField(const BSONElement& fieldExpression);
    static bool isHashedField(const BSONElement& fieldExpression);

private:
    BSONObj _pattern;
};

// The field names of a pattern in order, each as BSONObjIterator's next()
// gives it (fieldNameSlice), read from the bytes. A field whose name ends
// before the end marker and whose value is a double, an int or a long is
// stepped over by its fixed size, reading its type and name alone; any other
// field is measured as next() measures it. The pattern's bytes must outlive
// the cursor.
class KeyPatternFieldNames {
public:
    explicit KeyPatternFieldNames(const BSONObj& pattern) : KeyPatternFieldNames(pattern.objsize(), pattern) {}

    // A field other than the end marker remains.
    bool hasMore() const {
        return _pos < _theend;
    }

    // The next field's name. Requires hasMore().
    StringData next() {
        // Key field names are short: a byte loop finds the name's end
        // sooner than a call would.
        const char* const name = _pos + 1;
        const char* nameEnd = name;
        while (nameEnd < _theend && *nameEnd != '\0')
            ++nameEnd;
        if (nameEnd < _theend) {
            const std::ptrdiff_t valueSize = numberSize(static_cast<unsigned char>(*_pos));
            if (valueSize > 0) {
                _pos = nameEnd + 1 + valueSize;
                return StringData(name, static_cast<std::size_t>(nameEnd - name));
            }
        }
        const BSONElement element(_pos);
        _pos += element.size();
        return element.fieldNameSlice();
    }

private:
    // A pattern of no bytes has no fields.
    KeyPatternFieldNames(int size, const BSONObj& pattern)
        : _pos(size == 0 ? nullptr : pattern.bytes() + 4), _theend(size == 0 ? nullptr : pattern.bytes() + size - 1) {}

    // The value size of a double, int or long; 0 for every other type.
    static std::ptrdiff_t numberSize(unsigned char type) {
        switch (type) {
            case NumberDouble:
            case NumberLong:
                return 8;
            case NumberInt:
                return 4;
            default:
                return 0;
        }
    }

    const char* _pos;
    const char* _theend;  // the pattern's last byte, its end marker
};

}  // namespace telvo
