// KeySet: the ordered set of index keys that every index type's key
// generation fills for one document. Two keys are one member when
// BSONObj::woCompare with the empty pattern and field names compared finds
// them equal; index keys have empty field names, so in practice they compare
// by their values in element order. A plain value owned by its user.
#pragma once

#include <set>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// The comparison of a KeySet; order() is the ordering pattern it compares
// under (always the empty document here).
class KeySetComparator {
public:
    explicit KeySetComparator(const BSONObj& order = BSONObj()) : _order(order) {}

    bool operator()(const BSONObj& left, const BSONObj& right) const {
        return left.woCompare(right, _order, true) < 0;
    }

    const BSONObj& order() const {
        return _order;
    }

private:
    BSONObj _order;
};

using KeySet = std::set<BSONObj, KeySetComparator>;

}  // namespace telvo
