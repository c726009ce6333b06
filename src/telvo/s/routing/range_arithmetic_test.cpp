/*
 * Checks the range functions mostly with integer keys, plus MinKey and MaxKey bounds. Tables of
 * cases drive the containment, overlap and map-query tests, so a new boundary case is one more
 * row, while ordering and text forms are checked by direct calls. The EXPECT macros let a test go
 * on after a failure, so one bad row does not hide the rows after it.
 */
#include "telvo/s/routing/range_arithmetic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/shard/collection_metadata_test_support.h"

namespace telvo {
namespace range_arithmetic_test {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;

// Does not check for overlap, so callers must pass disjoint ranges. The map sorts them, and of two
// with the same lower bound emplace keeps the first.
RangeMap mapOf(const RangeList& ranges) {
    RangeMap map;
    for (const auto& [min, max] : ranges)
        map.emplace(min, max);
    return map;
}

TEST(RangeArithmeticTest, KeyInRangeIsHalfOpenAndMinKeyMaxKeyCompareAsValues) {
    struct Case {
        BSONObj lower, upper, key;
        bool in;
    };
    // The rows sit on and beside each bound. A MinKey lower bound admits the MinKey key itself,
    // while a MaxKey upper bound shuts out the MaxKey key, because the upper end is exclusive.
    const std::vector<Case> cases = {
        {keyA(0), keyA(10), keyA(0), true},
        {keyA(0), keyA(10), keyA(9), true},
        {keyA(0), keyA(10), keyA(10), false},
        {keyA(0), keyA(10), keyA(-1), false},
        {minKeyA(), keyA(10), keyA(-1000000), true},
        {minKeyA(), keyA(10), minKeyA(), true},
        {keyA(0), maxKeyA(), keyA(1000000), true},
        {keyA(0), maxKeyA(), maxKeyA(), false},
        // Field names take part: {b: 5} sorts after every {a: ...}.
        {keyA(0), keyA(10), BSONObjBuilder().append("b", 5).obj(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.in, keyInRange(c.lower, c.upper, c.key)) << formatRange(c.lower, c.upper) << " " << c.key;
}

TEST(RangeArithmeticTest, RangesOverlapOnlyWhenTheyShareAKeyAndTheTestIsSymmetric) {
    struct Case {
        int lower1, upper1, lower2, upper2;
        bool overlap;
    };
    const std::vector<Case> cases = {
        {0, 5, 5, 10, false},  // touching
        {0, 7, 5, 10, true},
        {0, 10, 2, 3, true},  // containment
        {0, 5, 6, 10, false},
        {0, 5, 0, 5, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.overlap, rangesOverlap(keyA(c.lower1), keyA(c.upper1), keyA(c.lower2), keyA(c.upper2)));
        // The same pair with its ranges swapped must give the same answer.
        EXPECT_EQ(c.overlap, rangesOverlap(keyA(c.lower2), keyA(c.upper2), keyA(c.lower1), keyA(c.upper1)));
    }
}

// Unequal ranges are checked by sign only, since the function returns the raw comparison value.
TEST(RangeArithmeticTest, CompareRangeBoundsOrdersByLowerThenUpperBound) {
    EXPECT_EQ(0, compareRangeBounds(keyA(0), keyA(5), keyA(0), keyA(5)));
    EXPECT_LT(compareRangeBounds(keyA(0), keyA(5), keyA(0), keyA(6)), 0);
    EXPECT_GT(compareRangeBounds(keyA(0), keyA(6), keyA(0), keyA(5)), 0);
    // The lower bound decides first: [0, 50) sorts before [1, 2) although its upper bound is
    // larger.
    EXPECT_LT(compareRangeBounds(keyA(0), keyA(50), keyA(1), keyA(2)), 0);
    EXPECT_GT(compareRangeBounds(keyA(1), keyA(2), keyA(0), keyA(50)), 0);
}

TEST(RangeArithmeticTest, MapQueriesFindTheSpanOfEntriesARangeOverlaps) {
    // The entries meet without gaps, so a query bound of 10 or 20 is both the end of one entry and
    // the start of the next.
    const RangeMap three = mapOf({{keyA(0), keyA(10)}, {keyA(10), keyA(20)}, {keyA(20), keyA(30)}});
    struct Case {
        RangeMap map;
        int lower, upper;
        RangeList overlap;
        bool exact;
    };
    // The exact flag needs both bounds to match one entry: [0, 30) covers all three yet is not
    // exact, as the first entry ends at 10. For [30, 40) the step back finds [20, 30), which ends
    // at 30 and not past it, so nothing overlaps.
    const std::vector<Case> cases = {
        {RangeMap(), 0, 10, {}, false},
        // Found through the step back to the entry before the lower bound.
        {mapOf({{keyA(0), keyA(20)}}), 10, 30, {{keyA(0), keyA(20)}}, false},
        {three, 0, 30, {{keyA(0), keyA(10)}, {keyA(10), keyA(20)}, {keyA(20), keyA(30)}}, false},
        {three, 10, 20, {{keyA(10), keyA(20)}}, true},
        {three, 5, 15, {{keyA(0), keyA(10)}, {keyA(10), keyA(20)}}, false},
        {three, 12, 15, {{keyA(10), keyA(20)}}, false},
        {three, 30, 40, {}, false},
        {three, -10, 0, {}, false},
        {mapOf({{keyA(0), keyA(10)}}), 10, 20, {}, false},
        // An inverted range overlaps nothing.
        {three, 25, 5, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(formatRange(keyA(c.lower), keyA(c.upper)));
        // Starts with a range that no row expects, so a call that failed to clear the list would
        // show up in the comparison.
        RangeList overlap = {{keyA(99), keyA(100)}};
        collectRangeMapOverlap(c.map, keyA(c.lower), keyA(c.upper), &overlap);
        // Comparing the text checks count, order and bounds at once and prints readable ranges on
        // failure.
        EXPECT_EQ(formatRangeList(c.overlap), formatRangeList(overlap));
        // The expected list also gives the expected yes or no, so the two queries are held to the
        // same answer.
        EXPECT_EQ(!c.overlap.empty(), rangeMapHasOverlap(c.map, keyA(c.lower), keyA(c.upper)));
        EXPECT_EQ(c.exact, rangeMapHasExactRange(c.map, keyA(c.lower), keyA(c.upper)));
    }
}

TEST(RangeArithmeticTest, TextForms) {
    EXPECT_EQ("[{ a: 1 }, { a: 5 })", formatRange(keyA(1), keyA(5)));
    // The separator stands only between ranges, and a MaxKey bound prints by name.
    EXPECT_EQ("[{ a: 1 }, { a: 5 }), [{ a: 7 }, { a: MaxKey })",
              formatRangeList({{keyA(1), keyA(5)}, {keyA(7), maxKeyA()}}));
    EXPECT_EQ("", formatRangeList({}));
}

TEST(RangeArithmeticTest, NamespaceKeyRangeStartsEmpty) {
    const NamespaceKeyRange range;
    EXPECT_TRUE(range.ns.empty());
    EXPECT_TRUE(range.minKey.isEmpty());
    EXPECT_TRUE(range.maxKey.isEmpty());
    EXPECT_TRUE(range.keyPattern.isEmpty());
}

}  // namespace range_arithmetic_test
}  // namespace telvo
