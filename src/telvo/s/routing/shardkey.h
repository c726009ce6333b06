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
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/key_pattern.h"

namespace telvo {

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
};

// The two-document form: a unique index whose first field is "_id", or one
// whose leading field names are the shard key's, in order.
bool isUniqueIndexCompatible(const BSONObj& shardKeyPattern, const BSONObj& uniqueIndexPattern);

inline std::ostream& operator<<(std::ostream& out, const ShardKeyPattern& pattern) {
    return out << pattern.toString();
}

}  // namespace telvo
