/*
 * Exercises the code that turns a query document into ordered intervals of values per field and
 * then into bounds along an index key pattern. Most tests parse a query from text, build a range,
 * set, vector or clause queue from it, and compare the printed intervals, so the exact text form,
 * brackets included, is part of what is checked. The tests climb in layers: single ranges and
 * their algebra, sets of ranges by field path, vectors with the navigator that steps through keys,
 * and last the queue that hands out $or clauses one at a time. Queues and navigators carry state
 * from call to call, so the order of statements in those tests matters. Refused queries are
 * checked by numeric error code and, where one is given, by message.
 */
#include "telvo/db/query/queryutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/platform/process_exit.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

const char kQueryNs[] = "test.c";

// The intervals of a range, each in its text form, separated by spaces.
std::string intervalsText(const FieldRange& range) {
    std::string out;
    for (const RangeInterval& interval : range.intervals())
        out += (out.empty() ? "" : " ") + interval.toString();
    return out;
}

// Builds the set with its third argument true, the single-key reading, in which two bounds on one
// field are intersected. The temporary set lives until the end of the full expression, long enough
// for its range to be turned into text.
std::string singleKeyText(const char* query, const char* field, bool optimize = true) {
    return intervalsText(FieldRangeSet(kQueryNs, fromjson(query), true, optimize).range(field));
}

// The range of the first element of a query written as text, not negated.
// The documents are kept for the whole test program: ranges point into them.
FieldRange rangeOf(const char* element) {
    // The vector is reached through a static pointer and is not deleted, so no destructor at
    // program exit can free documents that a range may still point into.
    static std::vector<BSONObj>* const holders = new std::vector<BSONObj>();
    holders->push_back(fromjson(element));
    return FieldRange(holders->back().firstElement(), false, true);
}

// Expects build to be refused with the code, and with the message unless
// that is empty.
template <class F>
void expectRefusal(const std::string& what, int code, const char* message, F&& build) {
    const auto thrown = unittest::thrownException(build);
    // A failed ASSERT returns from this helper alone, which keeps the code from reading an absent
    // exception; the calling test then carries on with its next case.
    ASSERT_TRUE(thrown.has_value()) << what;
    EXPECT_EQ(code, thrown->code) << what;
    if (*message != '\0') {
        EXPECT_EQ(message, thrown->message) << what;
    }
}

TEST(FieldRangeTest, IntervalsOfEachOperator) {
    struct Case {
        const char* query;
        const char* field;
        const char* intervals;
        // Whether the intervals by themselves express the whole query. It belongs to the set, not
        // to the field: {a: {$gt: 1}, $where: 'x'} has an ordinary interval for a, yet is not
        // exact because of the second condition.
        bool exact;
    };
    // Some rows differ in ways that are easy to miss. Duplicates in $in collapse, so [1, 1, 2]
    // gives two points. An array operand gives a point at its first element and one at the whole
    // array: [3, 1] gives 3 and [3, 1]. For $all one member supplies the bounds, and a plain value
    // is taken before a regex, so [/^ab/, 3] gives 3. With only the regex the upper bound "ac" is
    // included, while a regex outside $all leaves it out and adds a point for the regex value
    // itself.
    const Case cases[] = {
        {"{}", "a", "[ MinKey , MaxKey ]", true},
        {"{a: 5}", "a", "[ 5 , 5 ]", true},
        {"{a: {$gt: 5}}", "a", "( 5 , 1.797693134862316e+308 ]", true},
        {"{a: {$lt: 'm'}}", "a", "[ \"\" , \"m\" )", true},
        {"{a: {$gt: 'a'}}", "a", "( \"a\" , {} )", true},
        {"{a: {$gte: 1, $lt: 5}}", "a", "[ 1 , 5 )", true},
        {"{a: {$ne: 5}}", "a", "[ MinKey , 5 ) ( 5 , MaxKey ]", false},
        {"{a: {$in: []}}", "a", "", true},
        {"{a: {$in: [1, 1, 2]}}", "a", "[ 1 , 1 ] [ 2 , 2 ]", true},
        {"{a: {$in: [null]}}", "a", "[ null , null ]", false},
        {"{a: {$in: [[]]}}", "a", "[ undefined , undefined ] [ [] , [] ]", false},
        {"{a: [3, 1]}", "a", "[ 3 , 3 ] [ [ 3, 1 ] , [ 3, 1 ] ]", false},
        {"{a: {$exists: false}}", "a", "[ null , null ]", false},
        {"{a: {$not: {$exists: true}}}", "a", "[ null , null ]", false},
        {"{a: {$exists: true}}", "a", "[ MinKey , MaxKey ]", false},
        {"{a: {$not: {$gt: 5}}}", "a", "[ -1.797693134862316e+308 , 5 ]", false},
        {"{a: {$not: {$ne: 5}}}", "a", "[ 5 , 5 ]", false},
        {"{a: {$not: {$mod: [2, 1]}}}", "a", "[ MinKey , MaxKey ]", false},
        {"{a: {$mod: [2, 1]}}", "a", "[ -1.797693134862316e+308 , 1.797693134862316e+308 ]", false},
        {"{a: {$type: 2}}", "a", "[ \"\" , {} ]", false},
        {"{a: {$all: [2, 3]}}", "a", "[ 2 , 2 ]", false},
        {"{a: {$all: [/^ab/, 3]}}", "a", "[ 3 , 3 ]", false},
        {"{a: {$all: [/^ab/]}}", "a", "[ \"ab\" , \"ac\" ]", false},
        {"{a: {$size: 2}}", "a", "[ MinKey , MaxKey ]", false},
        {"{a: {$nin: [1]}}", "a", "[ MinKey , MaxKey ]", false},
        {"{a: {$in: [1, /^b/]}}", "a", "[ 1 , 1 ] [ \"b\" , \"c\" ) [ /^b/ , /^b/ ]", false},
        {"{a: /^abc/}", "a", "[ \"abc\" , \"abd\" ) [ /^abc/ , /^abc/ ]", false},
        {"{a: /abc/}", "a", "[ \"\" , {} ) [ /abc/ , /abc/ ]", false},
        {"{a: {$regex: '^x', $options: 'i'}}", "a", "[ \"\" , {} ) [ /^x/i , /^x/i ]", false},
        {"{a: {$not: /^abc/}}", "a", "[ MinKey , MaxKey ]", false},
        {"{$or: [{a: 1}]}", "a", "[ 1 , 1 ]", false},
        {"{$or: [{a: 1}, {b: 2}]}", "a", "[ MinKey , MaxKey ]", false},
        {"{$and: [{a: {$lt: 1}}, {a: {$gt: 5}}]}", "a", "", true},
        {"{$nor: [{a: 1}]}", "a", "[ MinKey , MaxKey ]", false},
        {"{a: {$gt: 1}, $where: 'x'}", "a", "( 1 , 1.797693134862316e+308 ]", false},
        {"{a: {$elemMatch: {$gt: 1, $lt: 5}}}", "a", "( 1 , 5 )", false},
        {"{a: {$elemMatch: {b: 1, c: {$gt: 2}}}}", "a.b", "[ 1 , 1 ]", false},
        {"{a: {$all: [{$elemMatch: {b: 1}}]}}", "a.b", "[ 1 , 1 ]", false},
        {"{a: {$near: [0, 0]}}", "a", "[ MinKey , MaxKey ]", false},
    };
    for (const Case& c : cases) {
        const FieldRangeSet set(kQueryNs, fromjson(c.query), true, true);
        EXPECT_EQ(c.intervals, intervalsText(set.range(c.field))) << c.query;
        EXPECT_EQ(c.exact, set.exactMatchRepresentation()) << c.query;
    }
}

// The bounds that every range starts from and is compared with are kept
// once for the process and read by every thread: two threads making the
// first ranges of their process at once only read them (under the thread
// sanitizer a write to them ends the child with its report's exit code).
void makeTheFirstRangesOnTwoThreads() {
    // Each thread parses its query first and then waits here for the other, so that the range
    // construction, not the parsing, runs at the same time on both.
    std::latch start(2);
    auto makeRanges = [&start] {
        // The four conditions start from different kinds of bounds: a number, a negated value,
        // null and a string with only an upper limit.
        const BSONObj query = fromjson("{a: {$gt: 1}, b: {$ne: 2}, c: null, d: {$lte: 'x'}}");
        start.arrive_and_wait();
        for (int i = 0; i < 20; ++i)
            FieldRangeSet(kQueryNs, query, true, true);
    };
    std::thread first(makeRanges);
    std::thread second(makeRanges);
    first.join();
    second.join();
    // The death test expects its statement to end the process. Returning from here would count as
    // a failure even if both threads had finished well.
    platform::quickExit(0);
}

TEST(FieldRangeTest, ThreadsMakingTheFirstRangesOnlyReadTheSharedBounds) {
    // The threadsafe style runs the test program anew for the child, with this test alone. A child
    // that was merely forked would inherit bounds already set up by earlier tests, and its ranges
    // would not be the first of their process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(makeTheFirstRangesOnTwoThreads(), ::testing::ExitedWithCode(0), "");
}

// With optimize on, the same queries end at the limits of the operand's type: {$gt: 5} stops at
// the largest double and {$lt: 'm'} starts at the empty string. With it off, the open side runs to
// MaxKey or MinKey.
TEST(FieldRangeTest, WithoutOptimizeOneSidedBoundsStayOpen) {
    EXPECT_EQ("( 5 , MaxKey ]", singleKeyText("{a: {$gt: 5}}", "a", false));
    EXPECT_EQ("[ MinKey , \"m\" )", singleKeyText("{a: {$lt: 'm'}}", "a", false));
}

TEST(FieldRangeTest, UserErrors) {
    struct Case {
        const char* query;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"{a: {$in: 5}}", 12580, "invalid query"},
        {"{a: {$in: [{$elemMatch: {b: 1}}]}}", 15881, "$elemMatch not allowed within $in"},
        {"{a: {$gt: /x/}}", 13454, "invalid regular expression operator"},
        {"{a: {$all: 5}}", 13050, "$all requires array"},
        {"{a: {$not: {$all: 5}}}", 13050, "$all requires array"},
        {"{a: {$type: 200}}", 10061, "type not supported for appendMinElementForType"},
        {"{$and: []}", 14816, "$and expression must be a nonempty array"},
        {"{$and: 5}", 14816, "$and expression must be a nonempty array"},
        {"{$and: [5]}", 14817, "$and/$or elements must be objects"},
        {"{$or: [5]}", 14817, "$and/$or elements must be objects"},
        {"{a: {$not: 5}}", 13041, "invalid use of $not"},
        {"{a: {$not: {b: 1}}}", 13034, "invalid use of $not"},
        {"{a: {$elemMatch: 5}}", 10065, ""},
    };
    for (const Case& c : cases) {
        // Parsing happens inside the callable too, so a query text that failed to parse would show
        // up as a wrong code and not abort the test.
        expectRefusal(c.query, c.code, c.message, [&] { FieldRangeSet(kQueryNs, fromjson(c.query), true, true); });
    }
    // The $all element itself, as FieldRange reads it.
    expectRefusal("$all element", 10370, "$all requires array", [] { rangeOf("{$all: 5}"); });
}

TEST(FieldRangeTest, RegexIndexPrefix) {
    struct Case {
        const char* pattern;
        const char* flags;
        const char* prefix;
    };
    // The prefix is the literal text that each matching string must begin with, and it is empty
    // when there is none. In ^ab?c the b is optional, so only "a" is certain; in ^a|b the second
    // branch is not anchored, so nothing is. The m flag lets ^ match after a line break and voids
    // the prefix, but \A keeps its meaning. Under x, blanks are skipped and # starts a comment, so
    // "^a b#c" gives "ab".
    const Case cases[] = {
        {"^abc", "", "abc"},     {"abc", "", ""},        {"^abc", "i", ""},      {"^a*b", "", ""},
        {"^ab?c", "", "a"},      {"^a|b", "", ""},       {"\\Aabc", "m", "abc"}, {"^abc", "m", ""},
        {"^a\\.b", "", "a.b"},   {"^a\\Q.*\\Eb", "", "a.*b"}, {"^a b#c", "x", "ab"}, {"^ab\\d", "", "ab"},
        {"^ab(c)", "", "ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.prefix, regexIndexPrefix(c.pattern, c.flags)) << c.pattern << " " << c.flags;
    EXPECT_EQ("abc", regexIndexPrefix(fromjson("{a: {$regex: '^abc'}}").firstElement()));
    // The successor raises the last byte, c to d, and so gives the excluded upper bound of the
    // strings that start with "abc", as in [ "abc" , "abd" ).
    EXPECT_EQ("abd", prefixSuccessor("abc"));
}

// A prefix ending in byte 0xFF has no successor of the same length: its
// strings reach up to the end of the string type.
TEST(FieldRangeTest, RegexPrefixEndingInByteFFBoundsItsStrings) {
    EXPECT_EQ("", prefixSuccessor("a\xFF"));
    const BSONObj keyPattern = fromjson("{a: 1}");
    for (const char* query : {"{a: {$regex: '^a\xFF'}}", "{a: {$all: [{$regex: '^a\xFF'}]}}"}) {
        BSONObjBuilder b;
        // The query text serves only to choose the shape and to label failures; the document
        // itself is built by hand with the 0xFF byte in its pattern.
        if (std::string(query).find("$all") == std::string::npos) {
            b.appendRegex("a", "^a\xFF");
        } else {
            BSONObjBuilder all(b.subobjStart("a"));
            BSONObjBuilder members(all.subarrayStart("$all"));
            members.appendRegex("0", "^a\xFF");
            // The inner builders write into the buffer of the outer one, so they must be finished
            // from the inside out: the array, then the subobject, and only then the whole
            // document.
            members.done();
            all.done();
        }
        const FieldRangeSet set(kQueryNs, b.obj(), true, true);
        ASSERT_TRUE(set.matchPossible()) << query;
        const FieldRangeVector vector(set, keyPattern, 1);
        for (const char* value : {"a\xFF", "a\xFFz", "a\xFF\xFF"}) {
            BSONObjBuilder key;
            // Index keys are compared by position, so the field name is left empty.
            key.append("", value);
            EXPECT_TRUE(vector.keyMatches(key.obj())) << query << " " << value;
        }
        BSONObjBuilder below;
        // "a" is shorter than the prefix and sorts before it. Refusing it shows that the missing
        // successor widens the range upward only.
        below.append("", "a");
        EXPECT_FALSE(vector.keyMatches(below.obj())) << query;
    }
}

TEST(FieldRangeTest, Algebra) {
    const BSONObj values = fromjson("{a: 1, b: 5, c: 9, d: 2, e: 3}");
    // Intersects two one-sided ranges as for a single key: "{$gt: 1}" with "{$lte: 5}" gives ( 1 ,
    // 5 ]. The deduced return type is a plain value, so the caller gets a copy and not a reference
    // to the local range.
    const auto closed = [](const char* lower, const char* upper) {
        FieldRange range = rangeOf(lower);
        return range.intersectWith(rangeOf(upper), true);
    };
    const char* gt1 = "{$gt: 1}";
    const char* lte5 = "{$lte: 5}";
    const char* gte5 = "{$gte: 5}";
    const char* lte9 = "{$lte: 9}";

    EXPECT_EQ("[ 5 , 5 ]", intervalsText(closed(gt1, lte5).intersectWith(closed(gte5, lte9), true)));
    FieldRange multikey = closed(gt1, lte5);
    // With false the two conditions may be met by different elements of an array: a document with
    // a: [2, 8] satisfies ( 1 , 5 ] and [ 5 , 9 ], though neither of its keys lies in the
    // intersection [ 5 , 5 ]. The range therefore stays as it was and no longer counts as exact
    // for the index.
    multikey.intersectWith(closed(gte5, lte9), false);
    EXPECT_EQ("( 1 , 5 ]", intervalsText(multikey));
    EXPECT_FALSE(multikey.indexExact());

    FieldRange wide = closed("{$gte: 1}", lte5);
    // Cutting [ 2 , 3 ] out of [ 1 , 5 ] splits it in two. Because 2 and 3 are removed with the
    // middle, the new ends next to them are open.
    wide.subtract(closed("{$gte: 2}", "{$lte: 3}"));
    EXPECT_EQ("[ 1 , 2 ) ( 3 , 5 ]", intervalsText(wide));

    FieldRange notFive = rangeOf("{$ne: 5}");
    EXPECT_FALSE(notFive.isUniversal());
    // The point 5 fills the gap between the two halves, which must merge into one interval; three
    // adjoining pieces would not print as the full range.
    notFive.unionWith(rangeOf("{'': 5}"));
    EXPECT_TRUE(notFive.isUniversal());
    EXPECT_EQ("[ MinKey , MaxKey ]", intervalsText(notFive));

    FieldRange joined = closed(gt1, lte5);
    // ( 1 , 5 ] and ( 4 , 9 ] overlap between 4 and 5, so they become a single interval.
    joined.unionWith(closed("{$gt: 4}", lte9));
    EXPECT_EQ("( 1 , 9 ]", intervalsText(joined));
    EXPECT_TRUE(closed(gte5, lte5).isSubsetOf(joined));
    EXPECT_FALSE(closed(gte5, "{$lte: 10}").isSubsetOf(joined));
    EXPECT_TRUE(closed(gte5, lte5).isEquality());
    EXPECT_TRUE(rangeOf("{$in: [1, 2]}").isPointSet());
    EXPECT_FALSE(joined.isPointSet());

    FieldRange self = joined;
    // The range is passed to itself as the argument, so both operations must cope with an operand
    // that changes along with the result.
    self.unionWith(self).intersectWith(self, true);
    EXPECT_EQ("( 1 , 9 ]", intervalsText(self));

    FieldRange reversed(BSONElement(), false, false);
    // Reversal swaps the two ends of an interval together with their inclusiveness: ( 1 , 9 ]
    // becomes [ 9 , 1 ).
    joined.reverseInto(reversed);
    EXPECT_EQ("[ 9 , 1 )", intervalsText(reversed));
    EXPECT_EQ("(FieldRange special: { } intervals: ( 1 , 9 ] )", joined.toString());
    EXPECT_TRUE(elementLessThan(values.getField("a"), values.getField("b")));
    EXPECT_FALSE(elementLessThan(values.getField("b"), values.getField("a")));
}

TEST(FieldRangeSetTest, SetsAndTheirModels) {
    const FieldRangeSet empty(kQueryNs, BSONObj(), true, true);
    // An unconstrained field has no entry of its own, yet asking for its range yields the full
    // one.
    EXPECT_TRUE(empty.ranges().empty());
    EXPECT_TRUE(empty.range("x").isUniversal());
    EXPECT_TRUE(empty.matchPossible());

    const FieldRangeSet two(kQueryNs, fromjson("{a: 1, b: {$gt: 5}}"), true, true);
    EXPECT_EQ(2, two.countConstrainedFields());
    EXPECT_TRUE(two.exactMatchRepresentation());
    EXPECT_TRUE(two.hasOnlyPoints("a"));
    EXPECT_FALSE(two.hasOnlyPoints("b"));

    const BSONObj between = fromjson("{a: {$gt: 1, $lt: 5}}");
    EXPECT_EQ("( 1 , 5 )", intervalsText(FieldRangeSet(kQueryNs, between, true, true).range("a")));
    // The same query in the multikey reading keeps only the first bound, since the $lt could be
    // met by another array element.
    EXPECT_EQ("( 1 , 1.797693134862316e+308 ]", intervalsText(FieldRangeSet(kQueryNs, between, false, true).range("a")));

    const FieldRangeSet elemMatch(kQueryNs, fromjson("{a: {$elemMatch: {b: 1, c: {$gt: 2}}}}"), false, true);
    EXPECT_EQ(std::string("$elemMatch"), elemMatch.range("a.b").elemMatchSource().fieldName());
    // This compares addresses, not contents: both ranges must name the very same $elemMatch
    // element, which shows that one array element has to satisfy both.
    EXPECT_EQ(elemMatch.range("a.b").elemMatchSource().rawdata(), elemMatch.range("a.c").elemMatchSource().rawdata());
    // Here even the multikey reading keeps both bounds, because $elemMatch asks one element to
    // meet them together.
    EXPECT_EQ("( 1 , 5 )",
              intervalsText(FieldRangeSet(kQueryNs, fromjson("{a: {$elemMatch: {$gt: 1, $lt: 5}}}"), false, true).range("a")));

    const FieldRangeSet impossible(kQueryNs, fromjson("{$and: [{a: {$lt: 1}}, {a: {$gt: 5}}]}"), true, true);
    EXPECT_FALSE(impossible.matchPossible());
    // The contradiction sits on a. An index on b does not cover that field, so judged by that
    // index alone a match stays possible; an index on a exposes it. A pattern with $natural
    // answers true even when it also lists a.
    EXPECT_TRUE(impossible.matchPossibleForIndex(fromjson("{b: 1}")));
    EXPECT_FALSE(impossible.matchPossibleForIndex(fromjson("{a: 1}")));
    EXPECT_TRUE(impossible.matchPossibleForIndex(fromjson("{$natural: 1, a: 1}")));

    const FieldRangeSet geo(kQueryNs, fromjson("{a: {$near: [0, 0]}, b: {$within: {}}}"), true, true);
    // The trailing separator is part of the expected text.
    EXPECT_EQ("2d (needs index), 2dsphere (needs index), ", geo.special().toString());
    EXPECT_EQ("{ \"a\" : \"(FieldRange special: { } intervals: [ 1 , 1 ] )\" }",
              FieldRangeSet(kQueryNs, fromjson("{a: 1}"), true, true).toString());
}

TEST(FieldRangeSetTest, SubtractSubsetAndPrefixed) {
    FieldRangeSet ab(kQueryNs, fromjson("{a: {$gte: 0, $lte: 10}, b: 1}"), true, true);
    // The subtracted set constrains only a, so a document with a in [ 1 , 5 ] belongs to it
    // whatever its b is. Those values can be cut from a while b stays as it is.
    ab.subtract(FieldRangeSet(kQueryNs, fromjson("{a: {$gte: 1, $lte: 5}}"), true, true));
    EXPECT_EQ("[ 0 , 1 ) ( 5 , 10 ]", intervalsText(ab.range("a")));
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(ab.range("b")));

    FieldRangeSet a(kQueryNs, fromjson("{a: {$gte: 0, $lte: 10}}"), true, true);
    // Now the subtracted set also constrains b, which this one leaves open. A document such as {a:
    // 3, b: 2} is in this set but not in the other, so cutting a would lose it and the range must
    // stay whole.
    a.subtract(FieldRangeSet(kQueryNs, fromjson("{a: {$gte: 1, $lte: 5}, b: 1}"), true, true));
    EXPECT_EQ("[ 0 , 10 ]", intervalsText(a.range("a")));

    FieldRangeSet covered(kQueryNs, fromjson("{a: 3}"), true, true);
    covered.subtract(FieldRangeSet(kQueryNs, fromjson("{a: {$gte: 1, $lte: 5}}"), true, true));
    // The point 3 lies wholly inside [ 1 , 5 ]; nothing remains, and the set reports that no match
    // is possible.
    EXPECT_FALSE(covered.matchPossible());

    const auto subset = ab.subset(fromjson("{b: 1, c: 1}"));
    // The field c is asked for but has no constraint, so only b is carried over.
    EXPECT_EQ(1u, subset->ranges().size());
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(subset->range("b")));
    const auto prefixed = ab.prefixed("x");
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(prefixed->range("x.b")));
    EXPECT_TRUE(prefixed->range("b").isUniversal());
}

TEST(FieldRangeSetTest, PairsAndQueryHelpers) {
    const FieldRangeSetPair pair(kQueryNs, fromjson("{a: {$gt: 1, $lt: 5}}"));
    // Index number -1 with no index details selects the multikey set, the looser of the two, which
    // keeps just the first bound.
    EXPECT_EQ("( 1 , 1.797693134862316e+308 ]", intervalsText(pair.setForIndex(nullptr, -1).range("a")));
    EXPECT_EQ("( 1 , 5 )", intervalsText(pair.singleKeySet().range("a")));
    EXPECT_FALSE(pair.setForIndex(nullptr, -1).isSingleKey());
    EXPECT_TRUE(pair.matchPossible());
    EXPECT_FALSE(pair.noConstrainedFields());
    // Without index details the neighbours of -1 are refused, with one message but a different
    // code on either side.
    for (int idxNo : {-2, 0}) {
        expectRefusal(std::to_string(idxNo), idxNo == -2 ? 14049 : 14048, "FieldRangeSetPair invalid index specified",
                      [&] { pair.setForIndex(nullptr, idxNo); });
    }

    // An embedded document, even an empty one, counts as a plain value to compare with. An
    // operator, an array or a second field does not.
    for (const char* plain : {"{_id: 5}", "{_id: {x: 1}}", "{_id: {}}"})
        EXPECT_TRUE(isPlainIdQuery(fromjson(plain))) << plain;
    for (const char* notPlain : {"{_id: {$gt: 5}}", "{_id: 5, a: 1}", "{_id: [1]}", "{a: 5}", "{}"})
        EXPECT_FALSE(isPlainIdQuery(fromjson(notPlain))) << notPlain;

    // Skip is applied before limit, and a negative limit counts by its absolute value: 10 - 3 = 7,
    // then at most 4. A skip past the end gives 0 and not a negative count, while a limit of 0 or
    // one that is not a number sets no cap.
    EXPECT_EQ(4, applyCountSkipLimit(10, fromjson("{skip: 3, limit: -4}")));
    EXPECT_EQ(0, applyCountSkipLimit(10, fromjson("{skip: 20}")));
    EXPECT_EQ(10, applyCountSkipLimit(10, fromjson("{limit: 0}")));
    EXPECT_EQ(7, applyCountSkipLimit(10, fromjson("{skip: 3, limit: 'x'}")));
    // The most negative limit has no absolute value of its own type.
    BSONObjBuilder minLimit;
    minLimit.append("limit", LLONG_MIN);
    EXPECT_EQ(10, applyCountSkipLimit(10, minLimit.obj()));
}

TEST(FieldRangeVectorTest, BoundsAlongKeyPatterns) {
    const FieldRangeSet ins(kQueryNs, fromjson("{a: {$in: [1, 2]}, b: {$in: [3, 4, 5]}}"), true, true);
    // Two points on a times three on b give six combinations.
    EXPECT_EQ(6u, FieldRangeVector(ins, fromjson("{a: 1, b: 1}"), 1).combinationCount());

    BSONObjBuilder big;
    for (const char* field : {"a", "b"}) {
        BSONObjBuilder in(big.subobjStart(field));
        BSONArrayBuilder values(in.subarrayStart("$in"));
        // Each list is acceptable alone; the product, 2000 x 2000 = 4,000,000 combinations, is
        // what the vector refuses.
        for (int i = 0; i < 2000; ++i)
            values.append(i);
        values.done();
        in.done();
    }
    const FieldRangeSet tooMany(kQueryNs, big.obj(), true, true);
    expectRefusal("2000 x 2000", 13385, "combinatorial limit of $in partitioning of result set exceeded",
                  [&] { FieldRangeVector(tooMany, fromjson("{a: 1, b: 1}"), 1); });

    const FieldRangeSet oneToFive(kQueryNs, fromjson("{a: {$gte: 1, $lte: 5}}"), true, true);
    // A descending field stores its interval reversed, from 5 down to 1, and key tests must
    // compare in that same direction.
    const FieldRangeVector descending(oneToFive, fromjson("{a: -1}"), 1);
    EXPECT_EQ("[ 5 , 1 ]", intervalsText(descending.ranges()[0]));
    EXPECT_TRUE(descending.keyMatches(fromjson("{'': 3}")));
    EXPECT_FALSE(descending.keyMatches(fromjson("{'': 6}")));
    // A document matches if one of its keys does: 4 lies within the bounds although 9 does not.
    EXPECT_TRUE(descending.matches(fromjson("{a: [9, 4]}")));
    EXPECT_FALSE(descending.matches(fromjson("{a: [9, 7]}")));
    EXPECT_EQ("{ a: [ [ 5, 1 ] ] }", descending.toBoundsDocument().toString());

    const FieldRangeVector above(FieldRangeSet(kQueryNs, fromjson("{a: {$gt: 5}}"), true, false), fromjson("{a: 1, b: 1}"), 1);
    // The lower bound 5 is excluded, so the second field starts at its upper end. That places the
    // start behind all the keys whose first field equals 5.
    EXPECT_EQ("{ : 5, : MaxKey }", above.firstKey().toString());
    EXPECT_EQ("{ : MaxKey, : MaxKey }", above.lastKey().toString());
    EXPECT_TRUE(above.isContiguous());
    EXPECT_EQ(1, above.endOfConstrainedFields());

    const FieldRangeVector points(ins, fromjson("{a: 1, b: 1}"), 1);
    EXPECT_FALSE(points.isContiguous());
    // The array gives the keys (7, 4) and (2, 4). The first is out of bounds for a, so the second
    // is returned; if no key fits, the result is an empty document.
    EXPECT_EQ(fromjson("{'': 2, '': 4}").toString(),
              points.firstMatchingKey(fromjson("{a: [7, 2], b: 4}")).toString());
    EXPECT_TRUE(points.firstMatchingKey(fromjson("{a: 7, b: 4}")).isEmpty());
}

TEST(FieldRangeVectorTest, LocateInRange) {
    FieldRange first = rangeOf("{$gte: 1}");
    first.intersectWith(rangeOf("{$lt: 3}"), true);
    FieldRange second = rangeOf("{$gt: 5}");
    second.intersectWith(rangeOf("{$lte: 7}"), true);
    FieldRangeSet set(kQueryNs, BSONObj(), true, true);
    set.mutableRange("a") = first.unionWith(second);
    const FieldRangeVector vector(set, fromjson("{a: 1}"), 1);
    ASSERT_EQ("[ 1 , 3 ) ( 5 , 7 ]", intervalsText(vector.ranges()[0]));

    struct Case {
        int value;
        int position;
        bool lowerEquality;
    };
    // Position 2i means inside interval i, and 2i - 1 means in the gap before it. Thus 0 gives -1,
    // 6 gives 2, and 8, beyond the last interval, gives 3. The excluded end 3 already belongs to
    // the gap. The value 5 does too, being excluded from ( 5 , 7 ], but the flag reports that it
    // equals that interval's lower bound.
    const Case cases[] = {{0, -1, false}, {1, 0, true}, {2, 0, false}, {3, 1, false},
                          {5, 1, true},   {6, 2, false}, {7, 2, false}, {8, 3, false}};
    for (const Case& c : cases) {
        BSONObjBuilder b;
        b.append("", c.value);
        // The element passed on below points into this document, so it is kept in a named
        // variable.
        const BSONObj holder = b.obj();
        bool lowerEquality = false;
        EXPECT_EQ(c.position, vector.locateInRange(holder.firstElement(), 0, true, &lowerEquality)) << c.value;
        EXPECT_EQ(c.lowerEquality, lowerEquality) << c.value;
    }
}

TEST(FieldRangeVectorTest, MultikeyFieldsUnderOneArrayNeedOneElemMatch) {
    const BSONObj keyPattern = fromjson("{'a.b': 1, 'a.c': 1}");
    // The two conditions may hold in different elements: {a: [{b: 1, c: 0}, {b: 0, c: 2}]}
    // matches, but its keys are (1, 0) and (0, 2), never (1, 2). Bounding both fields would miss
    // it, so a.c gets the full range. Under one $elemMatch both values come from one element, and
    // both bounds can be used.
    const FieldRangeVector separate(FieldRangeSet(kQueryNs, fromjson("{'a.b': 1, 'a.c': 2}"), false, true), keyPattern, 1);
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(separate.ranges()[0]));
    EXPECT_TRUE(separate.ranges()[1].isUniversal());
    EXPECT_FALSE(separate.hasAllIndexedRanges());

    const FieldRangeVector together(
        FieldRangeSet(kQueryNs, fromjson("{a: {$elemMatch: {b: 1, c: 2}}}"), false, true), keyPattern, 1);
    EXPECT_EQ("[ 2 , 2 ]", intervalsText(together.ranges()[1]));
    EXPECT_TRUE(together.hasAllIndexedRanges());
}

TEST(FieldRangeVectorTest, NavigatorTakesAtMostTheLimitFromEachInterval) {
    const FieldRangeSet set(kQueryNs, fromjson("{a: {$in: [1, 2]}}"), true, true);
    const FieldRangeVector vector(set, fromjson("{a: 1}"), 1);
    FieldRangeVectorNavigator navigator(vector, 2);
    // The navigator is set to the start of the intervals before the first key is offered.
    navigator.resetToLowestKeys();
    const BSONObj one = fromjson("{'': 1}");
    EXPECT_EQ(-1, navigator.advance(one));
    EXPECT_EQ(-1, navigator.advance(one));
    // Two keys were accepted from [ 1 , 1 ], the limit given above. The third is turned down with
    // 0: keep no leading field of the current key and seek to the values then held, here 2,
    // inclusive.
    EXPECT_EQ(0, navigator.advance(one));
    EXPECT_EQ(2, navigator.seekValues()[0]->numberInt());
    EXPECT_TRUE(navigator.seekInclusive()[0]);
    EXPECT_FALSE(navigator.skipPrefix());
    EXPECT_EQ(-1, navigator.advance(fromjson("{'': 2}")));
    // The key 3 is past the last interval, and -2 says that the scan is over.
    EXPECT_EQ(-2, navigator.advance(fromjson("{'': 3}")));
}

TEST(FieldRangeVectorTest, NavigatorSkipsAcrossTwoFields) {
    // Key pattern {a: 1, b: 1} with a in [1, 3] and b in {5, 7}.
    const FieldRangeSet set(kQueryNs, fromjson("{a: {$gte: 1, $lte: 3}, b: {$in: [5, 7]}}"), true, true);
    const FieldRangeVector vector(set, fromjson("{a: 1, b: 1}"), 1);
    FieldRangeVectorNavigator navigator(vector, 0);
    navigator.resetToLowestKeys();
    struct Step {
        const char* key;
        int result;
    };
    // Keys are fed in index order, and a positive result is the number of leading fields to keep
    // while seeking. After (1, 6) the answer is 1: hold a at 1 and look further along b. (1, 8) is
    // past both points of b, yet still answers 1. (2, 4) enters a new value of a ahead of its
    // first point 5. With a at 4 nothing more can match, hence -2.
    const Step steps[] = {
        {"{'': 1, '': 5}", -1}, {"{'': 1, '': 6}", 1}, {"{'': 1, '': 7}", -1},
        {"{'': 1, '': 8}", 1},  {"{'': 2, '': 4}", 1}, {"{'': 4, '': 5}", -2},
    };
    for (const Step& step : steps)
        EXPECT_EQ(step.result, navigator.advance(fromjson(step.key))) << step.key;
}

TEST(OrClauseQueueTest, UserErrors) {
    struct Case {
        const char* query;
        int code;
        const char* message;
    };
    // A lone clause takes another route than several: $or with one element is folded into the
    // plain field ranges, so [5] fails with the code that a set reports, whereas [5, 6] fails in
    // the queue itself.
    const Case cases[] = {
        {"{$or: []}", 13262, "$or requires nonempty array"},
        {"{$or: 5}", 13262, "$or requires nonempty array"},
        {"{$or: [5, 6]}", 13263, "$or array must contain objects"},
        {"{$or: [5]}", 14817, "$and/$or elements must be objects"},
        {"{$or: [{a: {$near: [0, 0]}}]}", 13291, "$or may not contain 'special' query"},
    };
    for (const Case& c : cases) {
        expectRefusal(c.query, c.code, c.message, [&] { OrClauseQueue(kQueryNs, fromjson(c.query)); });
    }
}

TEST(OrClauseQueueTest, TakenClausesNarrowTheRest) {
    OrClauseQueue same(kQueryNs, fromjson("{$or: [{a: 1}, {a: 1}]}"));
    // Popping a clause subtracts its ranges from those still waiting. The second clause equals the
    // first, so it becomes empty and is dropped without being handed out.
    same.popClauseSingleKey();
    EXPECT_TRUE(same.clausesExhausted());

    OrClauseQueue overlapping(kQueryNs, fromjson("{$or: [{a: {$gte: 1, $lte: 5}}, {a: {$gte: 3, $lte: 8}}]}"));
    overlapping.popClauseSingleKey();
    ASSERT_TRUE(overlapping.hasMoreClauses());
    // What [ 1 , 5 ] already covered is cut from [ 3 , 8 ], so documents found by the first clause
    // are not found again by the second.
    EXPECT_EQ("( 5 , 8 ]", intervalsText(overlapping.topPair()->singleKeySet().range("a")));

    OrClauseQueue apart(kQueryNs, fromjson("{$or: [{a: 1}, {b: 2}]}"));
    apart.popClause(nullptr, -1, BSONObj());
    ASSERT_TRUE(apart.hasMoreClauses());
    EXPECT_EQ("[ 2 , 2 ]", intervalsText(apart.topPair()->singleKeySet().range("b")));
    // The remaining clause does not constrain a, so a = 1 cannot be cut from it and its ranges
    // stay as they were.
    EXPECT_TRUE(apart.topPair()->singleKeySet().range("a").isUniversal());

    // The condition outside $or holds for each clause, so b stays bounded next to whichever a is
    // on top, also after a pop.
    OrClauseQueue withBase(kQueryNs, fromjson("{b: 2, $or: [{a: 1}, {a: 2}]}"));
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(withBase.topPair()->singleKeySet().range("a")));
    EXPECT_EQ("[ 2 , 2 ]", intervalsText(withBase.topPair()->singleKeySet().range("b")));
    withBase.popClauseSingleKey();
    EXPECT_EQ("[ 2 , 2 ]", intervalsText(withBase.topPair()->singleKeySet().range("a")));
    EXPECT_EQ("[ 2 , 2 ]", intervalsText(withBase.topPair()->singleKeySet().range("b")));
    withBase.popClauseSingleKey();

    // Both queues have been emptied by the pops above, so one more must be refused.
    for (OrClauseQueue* queue : {&withBase, &same}) {
        expectRefusal("pop", 13274, "no or clause to pop", [&] { queue->popClauseSingleKey(); });
    }
    OrClauseQueue noOr(kQueryNs, fromjson("{a: 1}"));
    // Without $or the queue is exhausted from the beginning, but its top pair still serves the
    // ranges of the plain query.
    EXPECT_TRUE(noOr.clausesExhausted());
    EXPECT_EQ("[ 1 , 1 ]", intervalsText(noOr.topPair()->singleKeySet().range("a")));
    // The index number -2 is itself invalid, yet the code is the one for a missing clause, so that
    // check comes first.
    expectRefusal("no $or", 13274, "no or clause to pop", [&] { noOr.popClause(nullptr, -2, BSONObj()); });
}

}  // namespace
}  // namespace telvo
