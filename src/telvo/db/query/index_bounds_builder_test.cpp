#include "telvo/db/query/index_bounds_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using Tightness = IndexBoundsBuilder::BoundsTightness;

struct Translated {
    std::string text;
    Tightness tightness;
};

IndexEntry indexFor(const BSONObj& keyPattern) {
    return IndexEntry(keyPattern, false, false, "test_index", BSONObj());
}

// The parsed tree of a one-field query and its one predicate.
struct Predicate {
    explicit Predicate(const BSONObj& queryDoc) : query(queryDoc) {
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
        EXPECT_TRUE(parsed.isOK()) << query.toString();
        tree = std::move(parsed.getValue());
        expr = tree.get();
        if (expr->matchType() == MatchExpression::AND && expr->numChildren() == 1)
            expr = expr->getChild(0);
    }

    BSONObj query;
    std::unique_ptr<MatchExpression> tree;
    const MatchExpression* expr;
};

// The predicate of the one-field query, translated against the first field
// of keyPattern, into list (when given) or a fresh one.
Translated translateQuery(const BSONObj& query, const BSONObj& keyPattern = fromjson("{a: 1}"),
                          OrderedIntervalList* list = nullptr) {
    const Predicate predicate(query);
    OrderedIntervalList fresh;
    OrderedIntervalList* oil = list ? list : &fresh;
    Tightness tightness = IndexBoundsBuilder::INEXACT_FETCH;
    IndexBoundsBuilder::translate(predicate.expr, keyPattern.firstElement(), indexFor(keyPattern), oil, &tightness);
    return {oil->toString(), tightness};
}

BSONObj withBoundary(const char* op, bool max) {
    BSONObjBuilder operand;
    if (max)
        operand.appendMaxKey(op);
    else
        operand.appendMinKey(op);
    BSONObjBuilder query;
    query.append("a", operand.obj());
    return query.obj();
}

struct TranslateCase {
    BSONObj query;
    const char* expected;
    Tightness tightness;
};

TEST(IndexBoundsBuilderTest, TranslatesEachPredicateKind) {
    const TranslateCase cases[] = {
        {fromjson("{a: {$lt: 5}}"), "['a']: [nan, 5)", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$gt: 5}}"), "['a']: (5, inf]", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$gte: 'm'}}"), "['a']: [\"m\", {})", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$lt: ''}}"), "['a']: ", IndexBoundsBuilder::EXACT},
        // Every value but MinKey is less than MinKey, every one but MaxKey
        // greater than MaxKey, and a missing field matches as well; a path
        // ending among an array's scalar members is keyed as null but has
        // no value.
        {withBoundary("$lte", true), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$lt", true), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$gt", false), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$gte", false), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$lt", false), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$lte", false), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$gt", true), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {withBoundary("$gte", true), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        // A range with an array operand matches nothing.
        {fromjson("{a: {$gt: [1]}}"), "['a']: ", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$lte: [1]}}"), "['a']: ", IndexBoundsBuilder::EXACT},
        // Null equals undefined and a missing field; the strict ranges
        // match nothing.
        {fromjson("{a: {$gte: null}}"), "['a']: [undefined, undefined], [null, null]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$lte: null}}"), "['a']: [undefined, undefined], [null, null]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$gt: null}}"), "['a']: ", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$lt: null}}"), "['a']: ", IndexBoundsBuilder::EXACT},
        {fromjson("{a: null}"), "['a']: [undefined, undefined], [null, null]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: 3}"), "['a']: [3, 3]", IndexBoundsBuilder::EXACT},
        {fromjson("{a: []}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$in: [3, 1, 2, 1]}}"), "['a']: [1, 1], [2, 2], [3, 3]", IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$in: [3, null]}}"), "['a']: [undefined, undefined], [null, null], [3, 3]",
         IndexBoundsBuilder::INEXACT_FETCH},
        // The loosest member decides: null and array members need the
        // document, whatever a regular expression beside them needs.
        {fromjson("{a: {$in: [null, /x/]}}"), "['a']: [undefined, undefined], [null, null], [\"\", {}), [/x/, /x/]",
         IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$in: [[7], /x/]}}"), "['a']: [7, 7], [\"\", {}), [[ 7 ], [ 7 ]], [/x/, /x/]",
         IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$in: [[7], /^x/]}}"), "['a']: [7, 7], [\"x\", \"y\"), [[ 7 ], [ 7 ]], [/^x/, /^x/]",
         IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: /^abc/}"), "['a']: [\"abc\", \"abd\"), [/^abc/, /^abc/]", IndexBoundsBuilder::EXACT},
        {fromjson("{a: /abc/}"), "['a']: [\"\", {}), [/abc/, /abc/]", IndexBoundsBuilder::INEXACT_COVERED},
        {fromjson("{a: {$in: [/^abc/, 1]}}"), "['a']: [1, 1], [\"abc\", \"abd\"), [/^abc/, /^abc/]",
         IndexBoundsBuilder::EXACT},
        {fromjson("{a: {$in: [/abc/, 1]}}"), "['a']: [1, 1], [\"\", {}), [/abc/, /abc/]", IndexBoundsBuilder::INEXACT_COVERED},
        // NaN and the infinities are numbers of every numeric type code and
        // have an integer reading.
        {fromjson("{a: {$mod: [2, 0]}}"), "['a']: [nan, inf]", IndexBoundsBuilder::INEXACT_COVERED},
        {fromjson("{a: {$type: 1}}"), "['a']: [nan, inf]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$type: 16}}"), "['a']: [nan, inf]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$type: 2}}"), "['a']: [\"\", {}]", IndexBoundsBuilder::INEXACT_FETCH},
        // Codes without a type class leave the document to decide.
        {fromjson("{a: {$type: 0}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$type: 19}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$type: 126}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$elemMatch: {$gt: 1, $lt: 5}}}"), "['a']: (1, 5)", IndexBoundsBuilder::INEXACT_FETCH},
        // Children without intervals of their own admit every member.
        {fromjson("{a: {$elemMatch: {$exists: true}}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$elemMatch: {$ne: 1}}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$elemMatch: {$nin: [1]}}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$elemMatch: {$not: {$gt: 1}}}}"), "['a']: [MinKey, MaxKey]", IndexBoundsBuilder::INEXACT_FETCH},
        {fromjson("{a: {$elemMatch: {$gt: 1, $ne: 3}}}"), "['a']: (1, inf]", IndexBoundsBuilder::INEXACT_FETCH},
    };
    for (const TranslateCase& c : cases) {
        const Translated result = translateQuery(c.query);
        EXPECT_EQ(c.expected, result.text) << c.query.toString();
        EXPECT_EQ(c.tightness, result.tightness) << c.query.toString();
    }
}

// Equality with an array appends a point on its first member and one on the
// whole array; a first member ranked above arrays (Bool, Date) must still
// give a list in start order, which the alignment check accepts.
TEST(IndexBoundsBuilderTest, EqualityWithArrayGivesSortedPoints) {
    const BSONObj keyPattern = fromjson("{a: 1}");
    for (const char* query : {"{a: [true, 1]}", "{a: [1, true]}", "{a: [[2], 3]}"}) {
        IndexBounds bounds;
        bounds.fields.resize(1);
        EXPECT_EQ(IndexBoundsBuilder::INEXACT_FETCH,
                  translateQuery(fromjson(query), keyPattern, &bounds.fields[0]).tightness)
            << query;
        ASSERT_EQ(2u, bounds.fields[0].intervals.size()) << query;
        EXPECT_LT(compareIntervalValues(bounds.fields[0].intervals[0].start, bounds.fields[0].intervals[1].start), 0)
            << query << ": " << bounds.toString();
        IndexBoundsBuilder::alignBounds(&bounds, keyPattern, 1);
        IndexBoundsBuilder::alignBounds(&bounds, keyPattern, -1);
    }
    EXPECT_EQ("['a']: [[ true, 1 ], [ true, 1 ]], [true, true]", translateQuery(fromjson("{a: [true, 1]}")).text);
}

// NaN is the least number: a comparison with NaN as its operand bounds NaN
// alone, and ranges below a number start at NaN, which they match too.
TEST(IndexBoundsBuilderTest, NaNOperandHasItsOwnPoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        BSONObj query;
        const char* expected;
    } cases[] = {
        {DOC("a" << DOC("$lte" << nan)), "['a']: [nan, nan]"},
        {DOC("a" << DOC("$lt" << nan)), "['a']: "},
        {DOC("a" << DOC("$gte" << nan)), "['a']: [nan, inf]"},
        {DOC("a" << DOC("$gt" << nan)), "['a']: (nan, inf]"},
        {DOC("a" << nan), "['a']: [nan, nan]"},
        {DOC("a" << DOC("$lte" << -std::numeric_limits<double>::infinity())), "['a']: [nan, -inf]"},
    };
    const BSONObj keyPattern = fromjson("{a: 1}");
    for (const auto& c : cases) {
        const Translated result = translateQuery(c.query);
        EXPECT_EQ(c.expected, result.text) << c.query.toString();
        EXPECT_EQ(IndexBoundsBuilder::EXACT, result.tightness) << c.query.toString();

        IndexBounds bounds;
        bounds.fields.resize(1);
        translateQuery(c.query, keyPattern, &bounds.fields[0]);
        IndexBounds backward = bounds;
        EXPECT_NO_THROW(IndexBoundsBuilder::alignBounds(&backward, keyPattern, -1)) << c.query.toString();
        EXPECT_NO_THROW(IndexBoundsBuilder::alignBounds(&bounds, keyPattern, 1)) << c.query.toString();
    }
}

// Every point on a hashed field is a hash; a range or a regular expression
// there has no bounds at all.
TEST(IndexBoundsBuilderTest, HashedFieldGetsHashesOnly) {
    const BSONObj hashed = fromjson("{a: 'hashed'}");
    const Translated three = translateQuery(fromjson("{a: 3}"), hashed);
    EXPECT_EQ("['a']: [" + std::to_string(BSONElementHasher::hash64(fromjson("{'': 3}").firstElement(), 0)) + ", " +
                  std::to_string(BSONElementHasher::hash64(fromjson("{'': 3}").firstElement(), 0)) + "]",
              three.text);
    EXPECT_EQ(IndexBoundsBuilder::INEXACT_FETCH, three.tightness);

    for (const char* query : {"{a: [1, 2]}", "{a: {$in: [[1, 2], 5]}}"}) {
        OrderedIntervalList oil;
        const Tightness tightness = translateQuery(fromjson(query), hashed, &oil).tightness;
        ASSERT_FALSE(oil.intervals.empty()) << query;
        for (const Interval& interval : oil.intervals) {
            EXPECT_TRUE(interval.isPoint()) << query << ": " << oil.toString();
            EXPECT_EQ(NumberLong, interval.start.type()) << query << ": " << oil.toString();
        }
        EXPECT_EQ(IndexBoundsBuilder::INEXACT_FETCH, tightness) << query;
    }

    const struct {
        const char* query;
        const char* expression;
    } refused[] = {
        {"{a: {$gt: 3}}",
         "MatchExpression::EQ == expr->matchType() || MatchExpression::MATCH_IN == expr->matchType()"},
        {"{a: {$in: [1, /^abc/]}}", "!inWithRegex"},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(unittest::failsVerify([&] { translateQuery(fromjson(c.query), hashed); }, c.expression))
            << c.query;
    }
}

TEST(IndexBoundsBuilderTest, RegexPrefix) {
    const struct {
        const char* pattern;
        const char* flags;
        const char* prefix;
        Tightness tightness;
    } cases[] = {
        {"^abc", "", "abc", IndexBoundsBuilder::EXACT},
        {"^abc.*", "", "abc", IndexBoundsBuilder::INEXACT_COVERED},
        {"^ab?c", "", "a", IndexBoundsBuilder::INEXACT_COVERED},
        {"^a|b", "", "", IndexBoundsBuilder::INEXACT_COVERED},
        {"abc", "", "", IndexBoundsBuilder::INEXACT_COVERED},
        {"^abc", "i", "", IndexBoundsBuilder::INEXACT_COVERED},
        {"^abc", "m", "", IndexBoundsBuilder::INEXACT_COVERED},
        {"\\Aabc", "m", "abc", IndexBoundsBuilder::EXACT},
        {"^a\\.b", "", "a.b", IndexBoundsBuilder::EXACT},
        {"^a\\d", "", "a", IndexBoundsBuilder::INEXACT_COVERED},
        {"^\\Qa.b\\E", "", "a.b", IndexBoundsBuilder::EXACT},
        {"^a b#c", "x", "ab", IndexBoundsBuilder::INEXACT_COVERED},
        {"^$", "", "", IndexBoundsBuilder::INEXACT_COVERED},
    };
    for (const auto& c : cases) {
        Tightness tightness = IndexBoundsBuilder::EXACT;
        EXPECT_EQ(c.prefix, IndexBoundsBuilder::regexPrefix(c.pattern, c.flags, &tightness)) << c.pattern;
        EXPECT_EQ(c.tightness, tightness) << c.pattern << " /" << c.flags;
    }
}

OrderedIntervalList listOf(const char* name, std::initializer_list<Interval> intervals) {
    OrderedIntervalList oil(name);
    oil.intervals = intervals;
    return oil;
}

Interval numberRange(int start, int end, bool startInclusive = true, bool endInclusive = true) {
    return IndexBoundsBuilder::makeRangeInterval(DOC("" << start << "" << end), startInclusive, endInclusive);
}

TEST(IndexBoundsBuilderTest, IntersectizeAndUnionize) {
    OrderedIntervalList out = listOf("a", {numberRange(3, 8), numberRange(10, 12)});
    IndexBoundsBuilder::intersectize(listOf("a", {numberRange(1, 5)}), &out);
    EXPECT_EQ("['a']: [3, 5]", out.toString());

    out = listOf("a", {numberRange(2, 3)});
    IndexBoundsBuilder::intersectize(listOf("a", {numberRange(1, 2, true, false)}), &out);
    EXPECT_EQ("['a']: ", out.toString());

    out = listOf("a", {numberRange(5, 6), numberRange(1, 3), numberRange(2, 4), numberRange(4, 5, true, false)});
    IndexBoundsBuilder::unionize(&out);
    EXPECT_EQ("['a']: [1, 6]", out.toString());

    out = listOf("a", {numberRange(1, 2, true, false), numberRange(2, 3, false, true)});
    IndexBoundsBuilder::unionize(&out);
    EXPECT_EQ("['a']: [1, 2), (2, 3]", out.toString());

    EXPECT_TRUE(unittest::failsVerify(
        [&] { IndexBoundsBuilder::intersectize(listOf("b", {numberRange(1, 2)}), &out); }, "arg.name == oilOut->name"));
}

TEST(IndexBoundsBuilderTest, AlignBoundsOrientsEachField) {
    const BSONObj keyPattern = fromjson("{a: 1, b: -1}");
    IndexBounds bounds;
    bounds.fields = {listOf("a", {numberRange(1, 1)}), listOf("b", {numberRange(2, 5), numberRange(7, 9)})};
    IndexBounds forward = bounds;
    IndexBoundsBuilder::alignBounds(&forward, keyPattern, 1);
    EXPECT_EQ("field #0['a']: [1, 1], field #1['b']: [9, 7], [5, 2]", forward.toString());
    IndexBounds backward = bounds;
    IndexBoundsBuilder::alignBounds(&backward, keyPattern, -1);
    EXPECT_EQ("field #0['a']: [1, 1], field #1['b']: [2, 5], [7, 9]", backward.toString());

    IndexBounds wrong = bounds;
    EXPECT_TRUE(unittest::failsVerify([&] { IndexBoundsBuilder::alignBounds(&wrong, fromjson("{a: 1, c: -1}"), 1); },
                                      "0"));

    IndexBounds all;
    IndexBoundsBuilder::allValuesBounds(keyPattern, &all);
    EXPECT_EQ("field #0['a']: [MinKey, MaxKey], field #1['b']: [MaxKey, MinKey]", all.toString());
}

// A field marked as running ascending is oriented and not judged again
// where its key direction is a plain one; a fraction, a field unmarked or
// past the mask's width is judged. The list given runs the wrong way, so
// only a field left unjudged lets it through; under the fraction, which
// reverses nothing but is judged descending, and under a long whose low
// word reverses what its value judges ascending, a list that does run
// ascending fails. An all-values list is one that may be marked.
TEST(IndexBoundsBuilderTest, AlignBoundsTakesMarkedFieldsAsAscending) {
    struct MarkCase {
        const char* keyPattern;
        int scanDirection;
        std::uint64_t ascendingFields;
        // The list from 5 to 2, else from 2 to 5.
        bool wrongWay;
        // The bounds' text, or "" when the check fails.
        const char* expected;
    };
    const MarkCase cases[] = {
        {"{a: 1}", 1, 1, true, "field #0['a']: [5, 2]"},
        {"{a: -1}", 1, 1, true, "field #0['a']: [2, 5]"},
        {"{a: 1}", -1, 1, true, "field #0['a']: [2, 5]"},
        {"{a: -1}", -1, 1, true, "field #0['a']: [5, 2]"},
        {"{a: 1}", 1, 0, true, ""},
        {"{a: 1}", 1, 2, true, ""},
        {"{a: -0.5}", 1, 1, false, ""},
        {"{a: -2.5}", 1, 1, true, "field #0['a']: [2, 5]"},
        {"{a: NumberLong(-1)}", 1, 1, true, "field #0['a']: [2, 5]"},
        {"{a: NumberLong(2147483648)}", 1, 1, false, ""},
        {"{a: 'hashed'}", 1, 1, true, "field #0['a']: [5, 2]"},
    };
    for (const MarkCase& c : cases) {
        IndexBounds bounds;
        bounds.fields = {listOf("a", {c.wrongWay ? numberRange(5, 2) : numberRange(2, 5)})};
        const BSONObj keyPattern = fromjson(c.keyPattern);
        if (*c.expected) {
            IndexBoundsBuilder::alignBounds(&bounds, keyPattern, c.scanDirection, c.ascendingFields);
            EXPECT_EQ(c.expected, bounds.toString()) << c.keyPattern << " " << c.scanDirection;
        } else {
            EXPECT_TRUE(unittest::failsVerify(
                [&] { IndexBoundsBuilder::alignBounds(&bounds, keyPattern, c.scanDirection, c.ascendingFields); },
                "0"))
                << c.keyPattern << " " << c.ascendingFields;
        }
    }

    // Field 64 lies past the mask: it is judged whatever the mask says.
    BSONObjBuilder wide;
    IndexBounds wideBounds;
    for (int i = 0; i <= 64; ++i) {
        const std::string name = "f" + std::to_string(i);
        wide.append(name, 1);
        wideBounds.fields.push_back(listOf(name.c_str(), {numberRange(i == 64 ? 5 : 2, i == 64 ? 2 : 5)}));
    }
    const BSONObj widePattern = wide.obj();
    EXPECT_TRUE(unittest::failsVerify(
        [&] { IndexBoundsBuilder::alignBounds(&wideBounds, widePattern, 1, ~std::uint64_t{0}); }, "0"));

    OrderedIntervalList all;
    IndexBoundsBuilder::allValuesForField(fromjson("{a: -1}").firstElement(), &all);
    EXPECT_EQ("a", all.name);
    EXPECT_TRUE(all.isValidFor(1));
}

TEST(IndexBoundsBuilderTest, KindWithoutBoundsFailsVerify) {
    EXPECT_TRUE(unittest::failsVerify([] { translateQuery(fromjson("{a: {$exists: true}}")); }, "0"));
}

}  // namespace
}  // namespace telvo
