// ShardKeyPattern: the key-pattern document of a sharded collection's shard
// key ({a: 1, "sub.b": -1}, {x: "hashed"}) with what the router asks of it:
// the two documents that bound the whole key space, the shard key of a
// document or an equality query, whether a document fixes every key field,
// whether a unique index can coexist with the key, and a document reordered
// so that its "_id" and key fields come first.
//
// A value that never changes after construction; copies share the pattern
// and bound documents' reference-counted buffers. Any number of threads may
// use one at once.
//
// ShardKeyView: a shard key as a view of the elements that hold its values,
// which routing compares with chunk bounds instead of building the key
// document. It lives on its user's stack and points into the document it
// was made from and into the pattern, which must both outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class ShardKeyView {
public:
    static constexpr int kMaxFields = 8;

    // Plain members with no constructor: a view is filled field by field,
    // and what it does not hold is never written.
    struct Field {
        PreparedValue value;
        // The name the field is keyed under.
        const char* nameData;
        std::size_t nameSize;
        // The sign of the name against the pattern's name at the field's
        // position: 0 unless a field before it is missing or the view is of
        // a key document whose names are not the pattern's.
        signed char nameOrder;

        StringData name() const {
            return StringData(nameData, nameSize);
        }
    };

    int size() const {
        return _size;
    }
    const Field& field(int i) const {
        return _fields[i];
    }

    // The sign that the key document the view stands for gives compared
    // with other: BSONObj::woCompare with no ordering and field names
    // compared, the key on the left.
    int compareTo(const BSONObj& other) const;

private:
    friend class ShardKeyPattern;

    int _size;
    Field _fields[kMaxFields];
};

class ShardKeyPattern {
public:
    // Checks nothing: an empty pattern gives empty bounds.
    explicit ShardKeyPattern(BSONObj pattern);

    // The key document itself, shared.
    const BSONObj& key() const {
        return _pattern.toBSON();
    }
    // MinKey (MaxKey) under every field name of the pattern, in its order.
    const BSONObj& minBound() const {
        return _minBoundDoc;
    }
    const BSONObj& maxBound() const {
        return _maxBoundDoc;
    }

    // The shard key that doc holds: the values at the pattern's dotted paths
    // under the pattern's names, fields doc lacks left out; a hashed first
    // field gives that field's hash. Values are copied as they stand, so a
    // query's operator documents come through: hasShardKey tells whether the
    // key is usable. UserException 13334 when the key is 512 bytes or more.
    BSONObj extractKey(const BSONObj& doc) const;

    // extractKey(doc) as a view of doc's elements: the same fields under the
    // same names, the same UserException 13334. False, with nothing checked,
    // when a view cannot stand for the key: a hashed first field, more than
    // ShardKeyView::kMaxFields fields, or a value whose type byte has no
    // canonical order.
    bool extractKeyView(const BSONObj& doc, ShardKeyView* key) const;
    // A key document as a view of its own elements, each name ordered
    // against the pattern's at its position. False when the key has more
    // fields than the pattern, or a view cannot stand for it as above.
    bool viewOfKey(const BSONObj& key, ShardKeyView* view) const;

    // The pattern's field names in its order; they point into key().
    const std::vector<StringData>& keyFieldNames() const {
        return _keyFieldNames;
    }

    // Whether doc holds a value for every key field: an array, or an
    // embedded document that could not be stored (query operators, among
    // them) does not count.
    bool hasShardKey(const BSONObj& doc) const;

    // The key bounds (both ends inclusive) covering every shard key a
    // document matching the ranges can have; UserException 16452 beyond
    // 4,000,000 pairs.
    BoundList boundList(const FieldRangeSet& ranges) const {
        return _pattern.boundsForRanges(ranges);
    }

    // Some value of the pattern is neither 1 nor -1 ("hashed", for one).
    bool isSpecial() const;

    // Whether a unique index of this pattern can be enforced with the key.
    bool isUniqueIndexCompatible(const KeyPattern& uniqueIndexPattern) const;

    // doc's elements with "_id" and the undotted key fields first, in their
    // order within doc, then the others in their order; doc itself (its
    // buffer shared) when only "_id" is to move.
    BSONObj moveToFront(const BSONObj& doc) const;

    std::string toString() const {
        return key().toString();
    }

private:
    KeyPattern _pattern;
    BSONObj _minBoundDoc;
    BSONObj _maxBoundDoc;
    std::set<std::string> _fieldNames;
    std::vector<StringData> _keyFieldNames;
    // Bit i: the name of key field i holds a dot (for the first 32 fields),
    // so that a view looks an undotted name up as a plain field.
    std::uint32_t _dottedFields = 0;
    bool _hashedFirst = false;
};

// The two-document form: a unique index whose first field is "_id", or one
// whose leading field names are the shard key's, in order.
bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern);

inline std::ostream& operator<<(std::ostream& out, const ShardKeyPattern& pattern) {
    return out << pattern.toString();
}

}  // namespace telvo
