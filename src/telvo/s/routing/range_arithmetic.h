// Range arithmetic over shard-key ranges. A range [lower, upper) holds every
// key K with lower <= K < upper; bounds and keys compare as whole documents,
// field names included, every field ascending (BSONObj::woCompare with an
// empty ordering). MinKey and MaxKey bounds get no special handling.
//
// RangeMap maps each range's inclusive lower bound to its exclusive upper
// bound; its writers keep its entries from overlapping, and the functions
// here rely on that. Documents put in or copied out of a map share their
// buffers; nothing here deep-copies one. The functions keep no state, check
// no input and report no errors; a range passed in must have its lower bound
// below its upper bound, and an empty or inverted one overlaps nothing.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/key_set.h"

namespace telvo {

// Ordered by lower bound under the comparator's ordering (always empty here).
using RangeMap = std::map<BSONObj, BSONObj, KeySetComparator>;

// (inclusive lower bound, exclusive upper bound) pairs in order.
using RangeList = std::vector<std::pair<BSONObj, BSONObj>>;

// A key range of one collection.
struct NamespaceKeyRange {
    std::string ns;
    BSONObj minKey;  // inclusive
    BSONObj maxKey;  // exclusive
    BSONObj keyPattern;
};

bool keyInRange(const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper, const BSONObj& key);

// Ranges that only touch ([a, b) and [b, c)) do not overlap.
bool rangesOverlap(const BSONObj& inclusiveLower1,
                   const BSONObj& exclusiveUpper1,
                   const BSONObj& inclusiveLower2,
                   const BSONObj& exclusiveUpper2);

// By lower bound, then by upper bound; the raw comparison value.
int compareRangeBounds(const BSONObj& inclusiveLower1,
                       const BSONObj& exclusiveUpper1,
                       const BSONObj& inclusiveLower2,
                       const BSONObj& exclusiveUpper2);

bool rangeMapHasOverlap(const RangeMap& ranges, const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper);

// Whether the first entry the range overlaps is exactly the range.
bool rangeMapHasExactRange(const RangeMap& ranges, const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper);

// Replaces overlap's content by the entries the range overlaps, in order.
void collectRangeMapOverlap(const RangeMap& ranges,
                            const BSONObj& inclusiveLower,
                            const BSONObj& exclusiveUpper,
                            RangeList* overlap);

// "[<lower>, <upper>)"
std::string formatRange(const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper);

// Each range's formatRange text, joined by ", "; empty for no ranges.
std::string formatRangeList(RangeList ranges);

}  // namespace telvo
