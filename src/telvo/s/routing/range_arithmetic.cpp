/*
 * Tests half-open key ranges for containment, overlap and order, and looks up which entries of a
 * sorted range map a range overlaps. Bounds checked directly go through one three-way document
 * comparison. The three map queries share one span search and differ in how they use its two
 * iterators: test for an empty span, compare the first entry, or copy the entries out.
 */
#include "telvo/s/routing/range_arithmetic.h"

namespace telvo {

namespace {

// The empty ordering and the true flag (field names count) must match how the map's comparator
// sorts, or these checks and lower_bound would disagree.
int compareBounds(const BSONObj& left, const BSONObj& right) {
    return left.woCompare(right, BSONObj(), true);
}

// The entries [first, second) that [inclusiveLower, exclusiveUpper)
// overlaps: from the first entry not below the lower bound, or the one just
// before it when that one reaches past the lower bound, up to the first
// entry not below the upper bound.
std::pair<RangeMap::const_iterator, RangeMap::const_iterator> findOverlapSpan(const RangeMap& ranges,
                                                                             const BSONObj& inclusiveLower,
                                                                             const BSONObj& exclusiveUpper) {
    // Without this exit an inverted range could yield a first iterator beyond the second, and a
    // loop over the span would run off the map.
    if (compareBounds(inclusiveLower, exclusiveUpper) >= 0)
        return {ranges.end(), ranges.end()};
    RangeMap::const_iterator low = ranges.lower_bound(inclusiveLower);
    if (low != ranges.begin()) {
        RangeMap::const_iterator before = std::prev(low);
        // One step back is enough because entries don't overlap: anything earlier ends by the
        // start of this one. For [12, 15) over [10, 20), [20, 30), lower_bound gives 20, and the
        // step back finds [10, 20) since 20 > 12. An entry ending exactly at the lower bound only
        // touches and stays out.
        if (compareBounds(before->second, inclusiveLower) > 0)
            low = before;
    }
    return {low, ranges.lower_bound(exclusiveUpper)};
}

}  // namespace

bool keyInRange(const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper, const BSONObj& key) {
    if (compareBounds(key, inclusiveLower) < 0)
        return false;
    return compareBounds(key, exclusiveUpper) < 0;
}

bool rangesOverlap(const BSONObj& inclusiveLower1,
                   const BSONObj& exclusiveUpper1,
                   const BSONObj& inclusiveLower2,
                   const BSONObj& exclusiveUpper2) {
    if (compareBounds(exclusiveUpper1, inclusiveLower2) <= 0)
        return false;
    return compareBounds(exclusiveUpper2, inclusiveLower1) > 0;
}

int compareRangeBounds(const BSONObj& inclusiveLower1,
                       const BSONObj& exclusiveUpper1,
                       const BSONObj& inclusiveLower2,
                       const BSONObj& exclusiveUpper2) {
    const int lowerOrder = compareBounds(inclusiveLower1, inclusiveLower2);
    if (lowerOrder != 0)
        return lowerOrder;
    return compareBounds(exclusiveUpper1, exclusiveUpper2);
}

bool rangeMapHasOverlap(const RangeMap& ranges, const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper) {
    const auto span = findOverlapSpan(ranges, inclusiveLower, exclusiveUpper);
    // An empty span need not sit at end(): it can point at an entry past a gap, so the two
    // iterators are compared with each other.
    return span.first != span.second;
}

bool rangeMapHasExactRange(const RangeMap& ranges, const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper) {
    const auto span = findOverlapSpan(ranges, inclusiveLower, exclusiveUpper);
    // Only guards the dereference. An empty span before a later entry still gives false below, as
    // that entry's lower bound differs.
    if (span.first == ranges.end())
        return false;
    return compareBounds(span.first->first, inclusiveLower) == 0 &&
        compareBounds(span.first->second, exclusiveUpper) == 0;
}

void collectRangeMapOverlap(const RangeMap& ranges,
                            const BSONObj& inclusiveLower,
                            const BSONObj& exclusiveUpper,
                            RangeList* overlap) {
    overlap->clear();
    const auto span = findOverlapSpan(ranges, inclusiveLower, exclusiveUpper);
    // Entries are copied whole, not clipped: [5, 15) over [0, 10), [10, 20) gives both in full.
    for (auto it = span.first; it != span.second; ++it)
        overlap->emplace_back(it->first, it->second);
}

std::string formatRange(const BSONObj& inclusiveLower, const BSONObj& exclusiveUpper) {
    return "[" + inclusiveLower.toString() + ", " + exclusiveUpper.toString() + ")";
}

std::string formatRangeList(RangeList ranges) {
    std::string text;
    for (const auto& range : ranges) {
        // Text is empty only before the first range, since each formatted range has at least its
        // brackets.
        if (!text.empty())
            text += ", ";
        text += formatRange(range.first, range.second);
    }
    return text;
}

}  // namespace telvo
