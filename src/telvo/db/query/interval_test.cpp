/*
 * Checks how Interval compares, intersects, joins, reverses and prints itself, and that endsEqual
 * agrees with the full value comparison. Cases written as text such as "[1, 2)" go through
 * parseInterval, and their results are checked as printed text, as comparison names or by
 * predicates. The equal-ends test sets the fields directly instead, over one document of mixed
 * types. Calls that must fail a verify run through failsVerify together with the text of the
 * expected condition.
 */
#include "telvo/db/query/interval.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// "[1, 2)" style text into an interval over the JSON values between.
Interval parseInterval(const std::string& text) {
    // The brackets come from the first and last characters and the text between them becomes a
    // JSON array, so "[1, 2)" gives {values: [1, 2]} with an inclusive start and an exclusive end.
    // Any other character at an end counts as exclusive. The text must not be empty, since front
    // and back need a character.
    const bool startInclusive = text.front() == '[';
    const bool endInclusive = text.back() == ']';
    const BSONObj values = fromjson("{values: [" + text.substr(1, text.size() - 2) + "]}");
    return Interval(values.firstElement().embeddedObject(), startInclusive, endInclusive);
}

TEST(IntervalTest, CompareTable) {
    // Intervals that meet at 2 differ by their brackets: with 2 in neither the left one precedes,
    // with 2 in one of them they could be joined, and with 2 in both they overlap. The last row
    // relies on numbers sorting before strings.
    const struct {
        const char* left;
        const char* right;
        Interval::IntervalComparison expected;
    } cases[] = {
        {"[1, 2)", "[2, 3]", Interval::INTERVAL_PRECEDES_COULD_UNION},
        {"[1, 2]", "[2, 3]", Interval::INTERVAL_OVERLAPS_BEFORE},
        {"(1, 2)", "(2, 3)", Interval::INTERVAL_PRECEDES},
        {"[1, 5]", "[1, 3]", Interval::INTERVAL_CONTAINS},
        {"(1, 5]", "[1, 5]", Interval::INTERVAL_WITHIN},
        {"[3, 7]", "[1, 5]", Interval::INTERVAL_OVERLAPS_AFTER},
        {"[5, 6]", "[1, 2]", Interval::INTERVAL_SUCCEEDS},
        {"[1, 1]", "[1.0, 1.0]", Interval::INTERVAL_EQUALS},
        {"[1, 5]", "[\"a\", \"b\"]", Interval::INTERVAL_PRECEDES},
    };
    for (const auto& c : cases) {
        // Comparing names instead of codes makes a failure print both relations in words.
        EXPECT_EQ(Interval::comparisonName(c.expected),
                  Interval::comparisonName(parseInterval(c.left).compare(parseInterval(c.right))))
            << c.left << " vs " << c.right;
    }
}

BSONObj oneField(const char* name, int value) {
    BSONObjBuilder builder;
    builder.append(name, value);
    return builder.obj();
}

// One value of each type, and values equal to another but for their bytes
// or their type (1 and 1.0, 0.0 and -0.0, NaN twice).
BSONObj valuesOfEveryType() {
    BSONObjBuilder values;
    values.appendMinKey("");
    values.appendMaxKey("");
    values.append("", 1.0);
    values.append("", 1);
    values.append("", 1LL);
    values.append("", 0.0);
    values.append("", -0.0);
    values.append("", std::numeric_limits<double>::quiet_NaN());
    values.append("", std::numeric_limits<double>::quiet_NaN());
    values.append("", "a");
    values.append("", "");
    values.appendSymbolString("", "a");
    values.appendCode("", "a");
    values.append("", BSONObj());
    values.append("", oneField("a", 1));
    // A BSON array is stored as an object whose field names are its indexes, so { "0": 1 } becomes
    // [1].
    values.appendArray("", oneField("0", 1));
    values.appendBinData("", 2, BinDataGeneral, "ab");
    values.appendUndefined("");
    values.append("", OID("0123456789abcdef01234567"));
    values.append("", true);
    values.append("", false);
    values.appendDate("", Date_t(5));
    values.appendTimestamp("", 5);
    values.appendNull("");
    values.appendRegex("", "a", "i");
    values.appendDBRef("", "db.c", OID("0123456789abcdef01234567"));
    values.appendCodeWScope("", "a", oneField("x", 1));
    return values.obj();
}

TEST(IntervalTest, EndsEqualAnswersAsTheComparison) {
    const BSONObj values = valuesOfEveryType();
    std::vector<BSONElement> elements;
    for (BSONObjIterator it(values); it.hasMore();)
        elements.push_back(it.next());
    // The 27 values are paired in both orders and with themselves, once with exclusive and once
    // with inclusive ends: 27 * 27 * 2 = 1458 intervals.
    for (const BSONElement& start : elements) {
        for (const BSONElement& end : elements) {
            for (const bool inclusive : {false, true}) {
                Interval interval;
                // The elements are views into the bytes of values, so the interval is given that
                // document along with its ends.
                interval.intervalData = values;
                interval.start = start;
                interval.end = end;
                interval.startInclusive = interval.endInclusive = inclusive;
                const bool equal = compareIntervalValues(start, end) == 0;
                EXPECT_EQ(equal, interval.endsEqual()) << start.toString() << " to " << end.toString();
                // Equal ends alone make no point: from 1 to 1.0 with exclusive ends, endsEqual
                // holds but isPoint must not.
                EXPECT_EQ(inclusive && equal, interval.isPoint()) << start.toString() << " to " << end.toString();
            }
        }
    }
}

TEST(IntervalTest, AllValuesContainsEveryType) {
    BSONObjBuilder ends;
    ends.appendMinKey("");
    ends.appendMaxKey("");
    const Interval all(ends.obj(), true, true);
    for (const char* other : {"[\"a\", \"b\"]", "[1, 2)", "[null, null]", "[{}, []]"})
        EXPECT_EQ(Interval::INTERVAL_CONTAINS, all.compare(parseInterval(other))) << other;
}

TEST(IntervalTest, IntersectAndCombine) {
    Interval touching = parseInterval("[1, 2]");
    touching.intersect(parseInterval("[2, 3]"));
    EXPECT_EQ("[2, 2]", touching.toString());
    EXPECT_TRUE(touching.isPoint());

    Interval disjoint = parseInterval("[5, 6]");
    disjoint.intersect(parseInterval("[1, 2]"));
    EXPECT_TRUE(disjoint.isEmpty());

    // The result spans the gap between 3 and 5 and keeps the brackets of the outermost ends only.
    Interval joined = parseInterval("[1, 3)");
    joined.combine(parseInterval("(5, 7]"));
    EXPECT_EQ("[1, 7]", joined.toString());

    Interval couldUnion = parseInterval("[1, 2)");
    // Intervals that merely touch, with 2 in just one of them, are refused by intersect, and the
    // target must come through the failure unchanged.
    EXPECT_TRUE(unittest::failsVerify([&] { couldUnion.intersect(parseInterval("[2, 3]")); }, "false"));
    EXPECT_EQ("[1, 2)", couldUnion.toString());
}

TEST(IntervalTest, ReverseTextAndNames) {
    Interval interval = parseInterval("[1, 5)");
    // Each bracket travels with its value, so the inclusive 1 is still inclusive when it becomes
    // the end.
    interval.reverse();
    EXPECT_EQ("(5, 1]", interval.toString());
    interval.reverse();
    EXPECT_EQ("[1, 5)", interval.toString());
    EXPECT_EQ("NO IDEA DUDE", Interval::comparisonName(9));
    EXPECT_EQ("NO IDEA DUDE", Interval::comparisonName(-1));
    EXPECT_TRUE(Interval().isEmpty());
    EXPECT_TRUE(unittest::failsVerify([] { Interval(fromjson("{a: 1}"), true, true); }, "base.nFields() >= 2"));
}

}  // namespace
}  // namespace telvo
