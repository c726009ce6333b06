/*
 * Feeds query documents to the parser and judges the result from three sides: which documents the
 * tree matches, what its debug text looks like, and which reason a refused query gives. Most cases
 * are rows of a table run through a shared helper, with the query text or a label in the failure
 * message. Queries come from JSON text, from builders, or, for extreme nesting, from bytes laid
 * out by hand. The last tests put recording functions into the hook slots, which are process-wide,
 * and read back through a global what the parser handed over.
 */
#include "telvo/db/matcher/expression_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value; a failure is recorded here and the caller goes on. Ownership of the tree moves
// to the caller.
std::unique_ptr<MatchExpression> parsed(const BSONObj& query) {
    StatusWithMatchExpression result = MatchExpressionParser::parse(query);
    EXPECT_TRUE(result.isOK()) << query.toString() << ": " << result.getStatus().toString();
    return std::move(result.getValue());
}

// An array holding the fields of elements, renamed to positions.
BSONObj arrayOf(const BSONObj& elements) {
    // A BSON array is laid out as a document whose field names are decimal positions, so {r: /x/}
    // becomes {"0": /x/}. The result is still a plain document; the caller's appendArray gives it
    // the array type.
    BSONObjBuilder builder;
    int position = 0;
    BSONObjIterator fields(elements);
    while (fields.hasMore())
        builder.appendAs(fields.next(), std::to_string(position++));
    return builder.obj();
}

// The $regex value here is a regex element with flags of its own, not a string, so a pattern can
// carry flags in two places at once: /x/m beside $options "i" still has to match 'X'.
BSONObj regexOperators(const char* pattern, const char* flags, const char* options) {
    BSONObjBuilder builder;
    builder.appendRegex("$regex", pattern, flags);
    builder.append("$options", options);
    return builder.obj();
}

// The query text is parsed in QueriesMatchDocuments alone; expectMatches only prints it, so rows
// whose query is built as BSON put a short label there.
struct MatchRow {
    const char* query;
    const char* document;
    bool matches;
};

void expectMatches(const BSONObj& query, const MatchRow& row) {
    const std::unique_ptr<MatchExpression> expression = parsed(query);
    // Stops before a null tree is dereferenced. ASSERT leaves just this helper, so the calling
    // loop still runs its remaining rows.
    ASSERT_TRUE(expression) << row.query;
    EXPECT_EQ(row.matches, expression->matchesBSON(fromjson(row.document)))
        << row.query << " over " << row.document;
}

// Several rows pin a choice that is easy to lose. {a: {b: 1, $gt: 2}} is an equality with a whole
// document, because its first field is no operator. A type mismatch is no match, not an error:
// {$gt: 1} over 'x' is false. Empty lists differ: $in [] and $all [] match nothing here, not even
// $all [] over an empty array, while $nin [] matches. $elemMatch {b: 1, c: 2} needs one element
// with both fields, so [{b: 1}, {c: 2}] fails.
TEST(MatchExpressionParserTest, QueriesMatchDocuments) {
    // Number operands are cut to integers first. {$mod: [4, 1]} takes 5.9 as 5, and 5 % 4 is 1; -3
    // % 4 is -3 in C++, so it matches remainder -3 and not 1. A NaN divisor becomes -2147483648,
    // which divides 4294967296 exactly. Divisor -1 with the smallest 64-bit integer needs care, as
    // the plain C++ remainder overflows there. For $size, '3' counts as 0 and so matches [], while
    // 2.5 and -1 become -1, a length no array has.
    const MatchRow rows[] = {
        // Equality, top level and nested, and null against missing fields.
        {"{}", "{a: 1}", true},
        {"{a: 5}", "{a: 5}", true},
        {"{a: 5}", "{a: 5.0}", true},
        {"{a: 5}", "{a: NumberLong(5)}", true},
        {"{a: 5}", "{a: '5'}", false},
        {"{a: 5, b: 6}", "{a: 5, b: 6}", true},
        {"{a: 5, b: 6}", "{a: 5, b: 7}", false},
        {"{'a.b.c': 1}", "{a: {b: {c: 1}}}", true},
        {"{'a.b.c': 1}", "{a: {b: {c: 2}}}", false},
        {"{a: {b: 1}}", "{a: {b: 1}}", true},
        {"{a: {b: 1}}", "{a: {b: 1, c: 2}}", false},
        {"{a: {b: 1, $gt: 2}}", "{a: {b: 1, $gt: 2}}", true},
        {"{a: null}", "{}", true},
        {"{a: null}", "{a: null}", true},
        {"{a: null}", "{a: undefined}", true},
        {"{a: null}", "{a: [1, null]}", true},
        {"{a: null}", "{a: 1}", false},
        {"{'a.b': null}", "{a: [{c: 1}]}", true},
        {"{'a.b': null}", "{a: [1]}", false},
        // Arrays: elements, whole arrays, documents in arrays, positions.
        {"{a: 2}", "{a: [1, 2, 3]}", true},
        {"{a: [1, 2]}", "{a: [1, 2]}", true},
        {"{a: [1, 2]}", "{a: [[1, 2], 3]}", true},
        {"{a: [1, 2]}", "{a: [2, 1]}", false},
        {"{'a.b': 2}", "{a: [{b: 1}, {b: 2}]}", true},
        {"{'a.b': 3}", "{a: [{b: 1}, {b: 2}]}", false},
        {"{'a.b': 5}", "{a: [{b: [1, 5]}]}", true},
        {"{'a.b.c': 1}", "{a: [{b: [{c: 1}]}]}", true},
        {"{'a.1': 20}", "{a: [10, 20]}", true},
        {"{'a.0': 20}", "{a: [10, 20]}", false},
        {"{'a.1.b': 2}", "{a: [{b: 1}, {b: 2}]}", true},
        {"{'a.0.b': 2}", "{a: [{b: 1}, {b: 2}]}", false},
        {"{'a.0.1': 6}", "{a: [[5, 6]]}", true},
        {"{'a.0': 1}", "{a: {'0': 1}}", true},
        {"{'a.5': null}", "{a: [1]}", false},
        // Comparisons across types.
        {"{a: {$gt: 1, $lt: 5}}", "{a: 3}", true},
        {"{a: {$gt: 1, $lt: 5}}", "{a: 5}", false},
        {"{a: {$gte: 5}}", "{a: 5}", true},
        {"{a: {$lte: 4.5}}", "{a: 5}", false},
        {"{a: {$gt: 1}}", "{a: 'x'}", false},
        {"{a: {$lt: 'b'}}", "{a: 'a'}", true},
        {"{a: {$gt: 1}}", "{a: [0, 2]}", true},
        {"{a: {$lt: null}}", "{}", false},
        {"{a: {$gte: null}}", "{}", true},
        {"{a: {$lte: null}}", "{a: null}", true},
        {"{a: {$lt: [1, 2]}}", "{a: [1, 1]}", false},
        {"{a: {$eq: 3}}", "{a: [3]}", true},
        {"{a: {$eq: /x/}}", "{a: /x/}", true},
        {"{a: {$eq: /x/}}", "{a: 'x'}", false},
        {"{a: {$ne: 1}}", "{a: 2}", true},
        {"{a: {$ne: 1}}", "{a: [1, 2]}", false},
        {"{a: {$ne: 1}}", "{}", true},
        // $in, $nin.
        {"{a: {$in: [1, 'x']}}", "{a: 'x'}", true},
        {"{a: {$in: [1, 'x']}}", "{a: 1.0}", true},
        {"{a: {$in: [1, 'x']}}", "{a: 2}", false},
        {"{a: {$in: [1, /^x/]}}", "{a: 'xy'}", true},
        {"{a: {$in: [1, /^x/]}}", "{a: 'yx'}", false},
        {"{a: {$in: [null]}}", "{}", true},
        {"{a: {$in: [null]}}", "{a: null}", true},
        {"{a: {$in: [null]}}", "{a: undefined}", false},
        {"{a: {$in: [[1]]}}", "{a: [[1], 2]}", true},
        {"{a: {$in: []}}", "{a: 1}", false},
        {"{'a.b': {$in: [2]}}", "{a: [{b: 1}, {b: 2}]}", true},
        {"{a: {$nin: [1, 2]}}", "{a: 3}", true},
        {"{a: {$nin: [1, 2]}}", "{a: [3, 2]}", false},
        {"{a: {$nin: []}}", "{a: 1}", true},
        // Regular expressions.
        {"{a: /^ab/}", "{a: 'abc'}", true},
        {"{a: /b/}", "{a: 'abc'}", true},
        {"{a: /^b/}", "{a: 'abc'}", false},
        {"{a: /^AB/i}", "{a: 'abc'}", true},
        {"{a: /^c/m}", "{a: 'ab\\nc'}", true},
        {"{a: /^c/}", "{a: 'ab\\nc'}", false},
        {"{a: /a.c/s}", "{a: 'a\\nc'}", true},
        {"{a: /^.$/}", "{a: '\\u00e9'}", true},
        {"{a: /x/}", "{a: 1}", false},
        {"{a: /x/}", "{a: ['y', 'zx']}", true},
        {"{a: /abc/}", "{a: /abc/}", true},
        {"{a: /abc/i}", "{a: /abc/}", false},
        {"{a: {$not: /x/}}", "{a: 'y'}", true},
        {"{a: {$not: /x/}}", "{a: 'x'}", false},
        // $all.
        {"{a: {$all: [1, 2]}}", "{a: [2, 3, 1]}", true},
        {"{a: {$all: [1, 2]}}", "{a: [1, 3]}", false},
        {"{a: {$all: [1]}}", "{a: 1}", true},
        {"{a: {$all: [[1]]}}", "{a: [[1]]}", true},
        {"{a: {$all: [/^x/, 2]}}", "{a: ['xa', 2]}", true},
        {"{a: {$all: []}}", "{a: []}", false},
        {"{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: 2}}]}}", "{a: [{b: 1}, {c: 2}]}", true},
        {"{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: 2}}]}}", "{a: [{b: 1}]}", false},
        {"{a: {$all: [{$elemMatch: {$gt: 4}}, {$elemMatch: {$lt: 2}}]}}", "{a: [1, 5]}", true},
        // $elemMatch, object and value forms.
        {"{a: {$elemMatch: {b: 1}}}", "{a: [{b: 2}, {b: 1}]}", true},
        {"{a: {$elemMatch: {b: 1}}}", "{a: {b: 1}}", false},
        {"{a: {$elemMatch: {b: 1}}}", "{a: [1, 2]}", false},
        {"{a: {$elemMatch: {b: 1, c: 2}}}", "{a: [{b: 1}, {c: 2}]}", false},
        {"{a: {$elemMatch: {b: 1, c: 2}}}", "{a: [{b: 1, c: 2}]}", true},
        {"{a: {$elemMatch: {'0': 5}}}", "{a: [[5]]}", true},
        {"{a: {$elemMatch: {$gt: 3, $lt: 8}}}", "{a: [1, 5, 10]}", true},
        {"{a: {$elemMatch: {$gt: 3, $lt: 8}}}", "{a: [1, 10]}", false},
        {"{a: {$elemMatch: {$gt: 3}}}", "{a: 5}", false},
        {"{'a.b': {$elemMatch: {$gt: 3}}}", "{a: [{b: [1]}, {b: [5, 1]}]}", true},
        {"{a: {$elemMatch: {$not: {$gt: 3}}}}", "{a: [5, 1]}", true},
        {"{a: {$elemMatch: {$not: {$gt: 3}}}}", "{a: [5, 6]}", false},
        // $size.
        {"{a: {$size: 2}}", "{a: [1, 2]}", true},
        {"{a: {$size: 2}}", "{a: [[1, 2]]}", false},
        {"{a: {$size: 2}}", "{a: 2}", false},
        {"{a: {$size: 0}}", "{a: []}", true},
        {"{a: {$size: -1}}", "{a: []}", false},
        {"{a: {$size: 2.0}}", "{a: [1, 2]}", true},
        {"{a: {$size: 2.5}}", "{a: [1, 2]}", false},
        {"{a: {$size: NaN}}", "{a: []}", false},
        {"{a: {$size: 1e300}}", "{a: []}", false},
        {"{a: {$size: '3'}}", "{a: []}", true},
        {"{a: {$size: NumberLong(2)}}", "{a: [1, 2]}", true},
        {"{'a.b': {$size: 2}}", "{a: [{b: [1, 2]}]}", true},
        // $type.
        {"{a: {$type: 2}}", "{a: 'x'}", true},
        {"{a: {$type: 2}}", "{a: 1}", false},
        {"{a: {$type: 2}}", "{a: [1, 'x']}", true},
        {"{a: {$type: 16}}", "{a: 1}", true},
        {"{a: {$type: 1}}", "{a: 1.5}", true},
        {"{a: {$type: 4}}", "{a: [1, 2]}", false},
        {"{a: {$type: 4}}", "{a: [[1]]}", true},
        {"{a: {$type: 10}}", "{a: null}", true},
        {"{a: {$type: 2.5}}", "{a: 'x'}", false},
        {"{a: {$type: NumberLong(2)}}", "{a: 'x'}", true},
        // $exists.
        {"{a: {$exists: true}}", "{a: null}", true},
        {"{a: {$exists: true}}", "{}", false},
        {"{a: {$exists: 0}}", "{}", true},
        {"{a: {$exists: false}}", "{a: 1}", false},
        {"{'a.b': {$exists: true}}", "{a: [{c: 1}]}", false},
        {"{'a.b': {$exists: true}}", "{a: [{c: 1}, {b: 2}]}", true},
        // $mod.
        {"{a: {$mod: [4, 1]}}", "{a: 5}", true},
        {"{a: {$mod: [4, 1]}}", "{a: 5.9}", true},
        {"{a: {$mod: [4, 1]}}", "{a: NumberLong(9)}", true},
        {"{a: {$mod: [4, 1]}}", "{a: -3}", false},
        {"{a: {$mod: [4, -3]}}", "{a: -3}", true},
        {"{a: {$mod: [4, 1]}}", "{a: '5'}", false},
        {"{a: {$mod: [4.7, 1]}}", "{a: 9}", true},
        {"{a: {$mod: [-1, 0]}}", "{a: -9223372036854775808}", true},
        {"{a: {$mod: [2, 0]}}", "{a: NaN}", true},
        {"{a: {$mod: [NaN, 0]}}", "{a: NumberLong(4294967296)}", true},
        {"{a: {$mod: [1e300, 0]}}", "{a: 1}", false},
        // $not.
        {"{a: {$not: {$gt: 1}}}", "{a: 0}", true},
        {"{a: {$not: {$gt: 1}}}", "{a: 2}", false},
        {"{a: {$not: {$gt: 1}}}", "{}", true},
        {"{a: {$not: {$gt: 1, $lt: 5}}}", "{a: 6}", true},
        {"{a: {$not: {$gt: 1, $lt: 5}}}", "{a: 3}", false},
        // $and, $or, $nor.
        {"{$and: [{a: 1}, {b: 2}]}", "{a: 1, b: 2}", true},
        {"{$and: [{a: 1}, {b: 2}]}", "{a: 1, b: 3}", false},
        {"{$or: [{a: 1}, {b: 2}]}", "{b: 2}", true},
        {"{$or: [{a: 1}, {b: 2}]}", "{a: 2, b: 1}", false},
        {"{$nor: [{a: 1}, {b: 2}]}", "{a: 2, b: 1}", true},
        {"{$nor: [{a: 1}, {b: 2}]}", "{b: 2}", false},
        {"{$or: [{a: 1}, {$and: [{b: 1}, {c: 1}]}]}", "{b: 1, c: 1}", true},
        {"{$or: [{a: {$elemMatch: {b: 1, $and: [{c: 2}]}}}, {d: 1}]}", "{a: [{b: 1, c: 2}]}", true},
        {"{$atomic: 1, a: 1}", "{a: 1}", true},
        {"{$comment: 'x', a: 1}", "{a: 2}", false},
    };
    // The query built by fromjson lives until the helper returns, so it outlasts the tree that
    // looks into it.
    for (const MatchRow& row : rows)
        expectMatches(fromjson(row.query), row);
}

// Covers $regex and $options as separate operators, in both orders, and reference documents.
// {$options: 'i', $regex: '^X'} must work although the walk meets $options before the pattern it
// belongs to.
TEST(MatchExpressionParserTest, OperatorFormsOfRegexAndReferencesMatchDocuments) {
    // The names start with a dollar, yet the pair is data to compare and not a set of operators.
    // The rows place it directly under the field, inside $in and inside $elemMatch, and expect the
    // stored reference to match in all three.
    const BSONObj reference = DOC("$ref" << "c" << "$id" << 1);
    const struct {
        BSONObj query;
        MatchRow row;
    } rows[] = {
        {DOC("a" << DOC("$regex" << "^X" << "$options" << "i")), {"$regex", "{a: 'xy'}", true}},
        {DOC("a" << DOC("$regex" << "^X")), {"$regex", "{a: 'xy'}", false}},
        {DOC("a" << DOC("$options" << "i" << "$regex" << "^X")), {"$options first", "{a: 'xy'}", true}},
        {DOC("a" << DOC("$not" << DOC("$gt" << 5) << "$regex" << "^x")), {"$regex beside $not", "{a: 'xy'}", true}},
        {DOC("a" << regexOperators("x", "m", "i")), {"$regex /x/m, $options i", "{a: 'X'}", true}},
        {DOC("a" << regexOperators("^b", "", "m")), {"$options m", "{a: 'a\\nb'}", true}},
        {[] {
             BSONObjBuilder query;
             // Under the x flag PCRE ignores plain whitespace in a pattern, so "a b" has to match
             // 'ab'.
             query.appendRegex("a", "a b", "x");
             return query.obj();
         }(),
         {"extended", "{a: 'ab'}", true}},
        {DOC("a" << reference), {"reference", "{a: {$ref: 'c', $id: 1}}", true}},
        {[&] {
             BSONObjBuilder query;
             BSONObjBuilder in(query.subobjStart("a"));
             in.appendArray("$in", arrayOf(DOC("r" << reference)));
             // The nested document is closed before the outer one is finished two lines down the
             // same builder chain.
             in.done();
             return query.obj();
         }(), {"$in reference", "{a: {$ref: 'c', $id: 1}}", true}},
        {DOC("a" << DOC("$elemMatch" << reference)), {"$elemMatch reference", "{a: [{$ref: 'c', $id: 1}]}", true}},
    };
    for (const auto& row : rows)
        expectMatches(row.query, row.row);
}

// A $type operand that is no 32-bit integer becomes -1, the BSON type code of MinKey, so such a
// query matches MinKey values and not ordinary ones. 4294967298 is 2^32 + 2: keeping just its low
// 32 bits would give 2, the code for strings, and the MinKey check would fail.
TEST(MatchExpressionParserTest, TypeCodesThatAreNoIntegerSelectMinKey) {
    BSONObjBuilder document;
    document.appendMinKey("a");
    const BSONObj minKey = document.obj();
    for (const char* query : {"{a: {$type: 2.5}}", "{a: {$type: NaN}}", "{a: {$type: NumberLong(4294967298)}}",
                              "{a: {$type: -1}}"}) {
        // Both the query and the tree are temporaries that last until this whole expression has
        // been evaluated, so the tree can still read the query while it matches.
        EXPECT_TRUE(parsed(fromjson(query))->matchesBSON(minKey)) << query;
        EXPECT_FALSE(parsed(fromjson(query))->matchesBSON(fromjson("{a: 2}"))) << query;
    }
}

// An ordinary comparison stays within the operand's type, as {$gt: 1} over 'x' shows in the table
// above. MaxKey and MinKey are the exception, because they sort above and below the values of the
// other types: {$lt: MaxKey} must accept a number, a string, null and a subdocument alike.
TEST(MatchExpressionParserTest, MaxKeyAndMinKeyOperandsCompareTrueAcrossTypes) {
    BSONObjBuilder maxKey;
    maxKey.appendMaxKey("$lt");
    BSONObjBuilder minKey;
    minKey.appendMinKey("$gt");
    const BSONObj belowMax = DOC("a" << maxKey.obj());
    const BSONObj aboveMin = DOC("a" << minKey.obj());
    for (const char* document : {"{a: 1}", "{a: 'x'}", "{a: null}", "{a: {b: 1}}"}) {
        EXPECT_TRUE(parsed(belowMax)->matchesBSON(fromjson(document))) << document;
        EXPECT_TRUE(parsed(aboveMin)->matchesBSON(fromjson(document))) << document;
    }
}

TEST(MatchExpressionParserTest, RegexesTestSymbolsAndRefuseInvalidUtf8Subjects) {
    const std::unique_ptr<MatchExpression> expression = parsed(fromjson("{a: /^x/}"));
    BSONObjBuilder symbol;
    // Symbol is a BSON type of its own, distinct from string, and a regex has to test its text in
    // the same way.
    symbol.appendSymbolString("a", "xy");
    EXPECT_TRUE(expression->matchesBSON(symbol.obj()));
    // The byte 0xff cannot occur in UTF-8. The prefix x alone would satisfy /^x/, so the mismatch
    // comes from the subject being invalid as a whole.
    EXPECT_FALSE(expression->matchesBSON(DOC("a" << "x\xff")));
    // The same prefix before a valid two-byte character matches, so the refusal above depends on
    // validity and not on bytes outside ASCII.
    EXPECT_TRUE(expression->matchesBSON(DOC("a" << "x\xc3\xa9")));
}

// Each row: the query and the debug text of the tree it parses into.
TEST(MatchExpressionParserTest, BuildsTheDocumentedTreeShapes) {
    // A query of one node gives that node bare, but an explicit $and or $or keeps its own node
    // even with one branch. Operators of one field join the query's AND directly: {a: {$gt: 1,
    // $lt: 5}, b: 2} has three children, not a nested $and. A branch {b: 1, c: 1} under $or does
    // get an $and of its own. $not over operators wraps them in $and even when there is one, while
    // $not over a regex holds it directly. $comment and {$atomic: 0} leave no node.
    const struct {
        const char* query;
        const char* tree;
    } rows[] = {
        {"{}", "$and\n"},
        {"{a: 1}", "a == 1\n"},
        {"{'a.b': 'x'}", "a.b == \"x\"\n"},
        {"{a: /x/i}", "a regex /x/i\n"},
        {"{a: {}}", "a == {}\n"},
        {"{a: {b: 1}}", "a == { b: 1 }\n"},
        {"{a: {$gt: 1}}", "a $gt 1\n"},
        {"{$comment: 'x'}", "$and\n"},
        {"{$or: [{a: 1}]}", "$or\n    a == 1\n"},
        {"{a: {$gt: 1, $lt: 5}}", "$and\n    a $gt 1\n    a $lt 5\n"},
        {"{a: {$gt: 1, $lt: 5}, b: 2}", "$and\n    a $gt 1\n    a $lt 5\n    b == 2\n"},
        {"{$and: [{a: 1}]}", "$and\n    a == 1\n"},
        {"{$or: [{a: 1}, {b: 1, c: 1}]}", "$or\n    a == 1\n    $and\n        b == 1\n        c == 1\n"},
        {"{a: {$not: {$gt: 1}}}", "$not\n    $and\n        a $gt 1\n"},
        {"{a: {$not: /x/i}}", "$not\n    a regex /x/i\n"},
        {"{a: {$exists: 0}}", "$not\n    a exists\n"},
        {"{a: {$ne: 1}}", "$not\n    a == 1\n"},
        {"{a: {$nin: []}}", "$not\n    a;$in: TODO \n"},
        {"{a: {$size: '3'}}", "a $size : 0\n"},
        {"{a: {$size: 2.5}}", "a $size : -1\n"},
        {"{a: {$size: -1}}", "a $size : -1\n"},
        {"{a: {$type: 2.5}}", "a type: -1\n"},
        {"{a: {$mod: [4, 1]}}", "a mod 4 % x == 1\n"},
        {"{a: {$mod: [NaN, 1]}}", "a mod -2147483648 % x == 1\n"},
        {"{a: {$all: []}}", "$false\n"},
        {"{a: {$all: [1]}}", "$and\n    a == 1\n"},
        {"{a: {$all: [{$elemMatch: {b: 1}}]}}", "a AllElemMatchOp:\n     $elemMatch (obj)\n        b == 1\n"},
        {"{a: {$elemMatch: {$gt: 1, $lt: 5}}}", "a $elemMatch (value)\n     $gt 1\n     $lt 5\n"},
        {"{a: {$elemMatch: {b: 1, c: 2}}}", "a $elemMatch (obj)\n    $and\n        b == 1\n        c == 2\n"},
        {"{$atomic: 0, a: 1}", "a == 1\n"},
        {"{$isolated: 1, a: 1}", "$and\n    $atomic\n    a == 1\n"},
    };
    // The text indents children by four spaces a level and lists them in order, so an extra
    // wrapper, a lost child or a swapped pair fails the comparison.
    for (const auto& row : rows)
        EXPECT_EQ(row.tree, parsed(fromjson(row.query))->toString()) << row.query;
}

// Holds the query as BSON instead of JSON text, so that a table can carry builder-made documents;
// JSON rows are converted on the way in.
struct ErrorRow {
    BSONObj query;
    std::string reason;
};

void expectRefused(const ErrorRow& row) {
    StatusWithMatchExpression result = MatchExpressionParser::parse(row.query);
    // The lines below read the error, which exists only for a refused query, so a query that
    // parses ends the helper here.
    ASSERT_FALSE(result.isOK()) << row.query.toString();
    EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code()) << row.query.toString();
    // Compares the whole reason, so a changed wording in the parser needs the matching row changed
    // with it.
    EXPECT_EQ(row.reason, result.getStatus().reason()) << row.query.toString();
}

TEST(MatchExpressionParserTest, RefusesBadQueriesWithBadValue) {
    // The "not linked in" rows: every slot empty.
    const ScopedParseHooks emptySlots(nullptr, nullptr, nullptr);
    // Pairs of rows show that order decides. {$maxDistance: 5, $near: ...} fails at $maxDistance,
    // while {$gt: 1, $near: ...} gets as far as the empty geo slot. In $all the first element
    // fixes the form, so [{$elemMatch: ...}, 2] and [2, {$elemMatch: ...}] fail with different
    // reasons. {$gt: 2, b: 1} is an operator document because of its first name, which makes b an
    // unknown operator. A $mod divisor of 0.5 is cut to 0 before the zero check and is refused
    // like 0 itself.
    const struct {
        const char* query;
        const char* reason;
    } rows[] = {
        {"{$or: 1}", "$or needs an array"},
        {"{$and: {}}", "and needs an array"},
        {"{$nor: 1}", "and needs an array"},
        {"{$or: []}", "$and/$or/$nor must be a nonempty array"},
        {"{$and: [1]}", "$or/$and/$nor entries need to be full objects"},
        {"{$or: [{a: 1}, {$atomic: 1}]}", "$atomic/$isolated has to be at the top level"},
        {"{a: {$elemMatch: {b: 1, $isolated: 1}}}", "$atomic/$isolated has to be at the top level"},
        {"{$text: 1}", "$text expects an object"},
        {"{$foo: 1}", "unknown top level operator: $foo"},
        {"{a: {$gt: 2, b: 1}}", "unknown operator: b"},
        {"{a: {$minDistance: 5}}", "unknown operator: $minDistance"},
        {"{a: {$elemMatch: {$and: [{b: 1}]}}}", "unknown operator: $and"},
        {"{a: {$elemMatch: {$where: 'x'}}}", "unknown operator: $where"},
        {"{a: {$maxDistance: 5}}", "not handled: $maxDistance"},
        {"{a: {$near: [0, 0]}}", "geo not linked in"},
        {"{a: {$nearSphere: [0, 0]}}", "geo not linked in"},
        {"{a: {$geoNear: [0, 0]}}", "geo not linked in"},
        {"{a: {$near: 5}}", "geo not linked in"},
        {"{a: {$maxDistance: 5, $near: [0, 0]}}", "not handled: $maxDistance"},
        {"{a: {$gt: 1, $near: [0, 0]}}", "geo not linked in"},
        {"{a: {$gt: /x/}}", "Can't have RegEx as arg to predicate over field 'a'."},
        {"{a: {$lte: /x/}}", "Can't have RegEx as arg to predicate over field 'a'."},
        {"{a: {$ne: /x/}}", "Can't have regex as arg to $ne."},
        {"{a: {$in: 1}}", "$in needs an array"},
        {"{a: {$nin: 1}}", "$nin needs an array"},
        {"{a: {$in: [{$gt: 1}]}}", "cannot nest $ under $in"},
        {"{a: {$nin: [{$gt: 1}]}}", "cannot nest $ under $in"},
        {"{a: {$in: [undefined]}}", "ArrayFilterEntries equality cannot be undefined"},
        {"{a: {$size: null}}", "$size needs a number"},
        {"{a: {$type: 'x'}}", "$type has to be a number"},
        {"{a: {$options: 'i'}}", "$options needs a $regex"},
        {"{a: {$mod: 4}}", "malformed mod, needs to be an array"},
        {"{a: {$mod: []}}", "malformed mod, not enough elements"},
        {"{a: {$mod: ['x', 1]}}", "malformed mod, divisor not a number"},
        {"{a: {$mod: [4]}}", "malformed mod, not enough elements"},
        {"{a: {$mod: [4, 'x']}}", "malformed mod, remainder not a number"},
        {"{a: {$mod: [4, 1, 2]}}", "malformed mod, too many elements"},
        {"{a: {$mod: [0, 1]}}", "divisor cannot be 0"},
        {"{a: {$mod: [0.5, 1]}}", "divisor cannot be 0"},
        {"{a: {$not: 1}}", "$not needs a regex or a document"},
        {"{a: {$not: {}}}", "$not cannot be empty"},
        {"{a: {$elemMatch: 1}}", "$elemMatch needs an Object"},
        {"{a: {$all: 1}}", "$all needs an array"},
        {"{a: {$all: [{$elemMatch: {b: 1}}, 2]}}", "$all/$elemMatch has to be consistent"},
        {"{a: {$all: [2, {$elemMatch: {b: 1}}]}}", "no $ expressions in $all"},
        {"{a: {$all: [{$gt: 1}]}}", "no $ expressions in $all"},
        {"{a: undefined}", "cannot compare to undefined"},
        {"{a: {$eq: undefined}}", "cannot compare to undefined"},
        {"{a: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}", "geo not linked in"},
        {"{$where: 'true'}", "$where not linked in"},
        {"{$text: {$search: 'x'}}", "$text not linked in"},
        {"{$or: [{$where: 'true'}]}", "$where not linked in"},
    };
    // The guard above is a named local, so the slots stay empty until the loop has finished.
    for (const auto& row : rows)
        expectRefused({fromjson(row.query), row.reason});
}

TEST(MatchExpressionParserTest, RefusesBadRegexOperatorsWithBadValue) {
    // {$not: {$regex: 'x'}} is refused although {$not: /x/} is accepted: $not takes a regex
    // element, or operators that do not include $regex.
    const ErrorRow rows[] = {
        {DOC("a" << DOC("$not" << DOC("$regex" << "x"))), "$not cannot have a regex"},
        {DOC("a" << DOC("$regex" << 1)), "$regex has to be a string"},
        {DOC("a" << DOC("$regex" << "x" << "$options" << 1)), "$options has to be a string"},
        {DOC("a" << DOC("$regex" << std::string(32765, 'x'))), "Regular expression is too long"},
    };
    for (const auto& row : rows)
        expectRefused(row);
    // The other side of the length limit: 32764 characters parse, and one more is refused by the
    // last row above.
    EXPECT_TRUE(parsed(DOC("a" << DOC("$regex" << std::string(32764, 'x')))));
}

// A pattern PCRE cannot compile would otherwise match nothing, so that a
// typo silently finds no documents.
TEST(MatchExpressionParserTest, RefusesAPatternPcreCannotCompileWithItsReason) {
    BSONObjBuilder element;
    // An unclosed group. The other bad patterns are a character range that runs backwards and a
    // repeat count whose minimum exceeds its maximum, so more than one kind of compile error is
    // covered.
    element.appendRegex("a", "(ab");
    BSONObjBuilder inList;
    inList.appendRegex("r", "[z-a]");
    BSONObjBuilder inQuery;
    BSONObjBuilder in(inQuery.subobjStart("a"));
    in.appendArray("$in", arrayOf(inList.obj()));
    in.done();
    // One row for each way a pattern enters a query: as a field's value, through $regex, inside
    // $in and under $not. A way that skipped the compile check would let its row parse. The
    // element taken from the fromjson temporary stays valid because that temporary lives until its
    // row has been built.
    const BSONObj rows[] = {
        element.obj(),
        DOC("a" << DOC("$regex" << "(ab")),
        inQuery.obj(),
        DOC("a" << DOC("$not" << fromjson("{x: /a{2,1}/}").firstElement())),
    };
    for (const BSONObj& query : rows) {
        StatusWithMatchExpression result = MatchExpressionParser::parse(query);
        ASSERT_FALSE(result.isOK()) << query.toString();
        EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code());
        // Checks the fixed start of the reason and, next, the offset marker. The text between them
        // is PCRE's own and may change with the library, so it is left open.
        EXPECT_EQ(0u, result.getStatus().reason().find("Regular expression is invalid: ")) << result.getStatus().reason();
        EXPECT_NE(std::string::npos, result.getStatus().reason().find(" at offset ")) << result.getStatus().reason();
    }
}

// A chain of documents, each holding one field whose value is the next:
// opener i names the type and name of the field at level i; the innermost
// document holds the fields of innermost.
BSONObj chainOfDocuments(const std::vector<std::pair<BSONType, std::string>>& openers, const BSONObj& innermost) {
    const std::size_t levels = openers.size();
    // Entry i is the full byte length of the document at level i, with the innermost document in
    // the extra last entry.
    std::vector<int> sizes(levels + 1);
    sizes[levels] = innermost.objsize();
    // Works from the inside out because a BSON length covers everything nested within. The terms
    // are the length itself (4), the type byte, the name and its NUL, the inner document and the
    // closing zero. With openers "$and" and "0" around the 12 bytes of {b: 1}, level 1 is
    // 4+1+1+1+12+1 = 20 and level 0 is 4+1+4+1+20+1 = 31. Decrementing inside the test lets the
    // unsigned index reach 0 and stop.
    for (std::size_t i = levels; i-- > 0;)
        sizes[i] = 4 + 1 + static_cast<int>(openers[i].second.size()) + 1 + sizes[i + 1] + 1;
    // The bytes are written in flat loops, with no recursion and no copying of inner documents
    // into outer ones, so a chain of several hundred thousand documents costs no stack and only
    // linear time.
    std::string bytes;
    bytes.reserve(sizes[0]);
    // Copies the integer in the machine's own byte order, which is the order BSON prescribes on a
    // little-endian machine.
    const auto appendInt = [&bytes](int value) { bytes.append(reinterpret_cast<const char*>(&value), 4); };
    for (std::size_t i = 0; i < levels; ++i) {
        appendInt(sizes[i]);
        bytes.push_back(static_cast<char>(openers[i].first));
        bytes.append(openers[i].second);
        bytes.push_back('\0');
    }
    bytes.append(innermost.bytes(), innermost.objsize());
    // Each outer document has one field, so its closing zero follows directly on that of the
    // document inside it; all of them collect at the end, one per level.
    bytes.append(levels, '\0');
    // The BSONObj made from the pointer merely looks into the local string, so the result is
    // copied before that string is destroyed.
    return BSONObj(bytes.data()).copy();
}

// levels repetitions of the pattern, under first.
std::vector<std::pair<BSONType, std::string>> repeated(std::vector<std::pair<BSONType, std::string>> first,
                                                       const std::vector<std::pair<BSONType, std::string>>& pattern,
                                                       int levels) {
    // One level may add several openers: "$and" with "0" gives 200 openers for 100 levels, and the
    // $all shape adds four per level. With levels at 0 the prefix comes back unchanged.
    for (int i = 0; i < levels; ++i)
        first.insert(first.end(), pattern.begin(), pattern.end());
    return first;
}

// Without a limit each of these nests the parser's recursion a hundred
// thousand times, past the end of the stack.
TEST(MatchExpressionParserTest, RefusesNestingPastTheDepthLimit) {
    // The number 100 is spelled out in the text, so a change of kMaximumTreeDepth has to be made
    // here as well.
    const std::string reason = "query nests $and, $or, $nor, $elemMatch and $not more than 100 levels deep";
    const BSONObj leaf = fromjson("{b: 1}");
    const BSONObj gt = fromjson("{$gt: 1}");
    // prefix is opened once and level is repeated. $not and the value form of $elemMatch nest
    // directly in themselves below a single field a, whereas the object form needs a field name at
    // each level. In the $all shape only the $elemMatch inside counts towards the limit, so 100
    // repetitions of the whole group must still parse.
    const struct {
        const char* name;
        std::vector<std::pair<BSONType, std::string>> prefix;
        std::vector<std::pair<BSONType, std::string>> level;
        BSONObj innermost;
    } shapes[] = {
        {"$and", {}, {{Array, "$and"}, {Object, "0"}}, leaf},
        {"$or", {}, {{Array, "$or"}, {Object, "0"}}, leaf},
        {"$nor", {}, {{Array, "$nor"}, {Object, "0"}}, leaf},
        {"$not", {{Object, "a"}}, {{Object, "$not"}}, gt},
        {"$elemMatch value", {{Object, "a"}}, {{Object, "$elemMatch"}}, gt},
        {"$elemMatch object", {}, {{Object, "a"}, {Object, "$elemMatch"}}, leaf},
        {"$all", {}, {{Object, "a"}, {Array, "$all"}, {Object, "0"}, {Object, "$elemMatch"}}, leaf},
    };
    for (const auto& shape : shapes) {
        // Tests the limit itself, which is still allowed, and then a depth that would exhaust the
        // stack if the parser noticed it only after recursing.
        for (const int levels : {MatchExpressionParser::kMaximumTreeDepth, 100000}) {
            // Declared before the result, so the query is destroyed after the tree that refers to
            // it.
            const BSONObj query = chainOfDocuments(repeated(shape.prefix, shape.level, levels), shape.innermost);
            StatusWithMatchExpression result = MatchExpressionParser::parse(query);
            if (levels == MatchExpressionParser::kMaximumTreeDepth) {
                EXPECT_TRUE(result.isOK()) << shape.name << ": " << result.getStatus().toString();
                continue;
            }
            ASSERT_FALSE(result.isOK()) << shape.name;
            EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code()) << shape.name;
            EXPECT_EQ(reason, result.getStatus().reason()) << shape.name;
        }
    }
}

// The hooks record what they were handed and answer a node of their own.
struct HookCalls {
    // Copied into a string, because the hook is handed a pointer into the query document, which
    // may be gone when the test compares it.
    std::string geoPath;
    int geoType = 0;
    BSONObj geoSection;
    BSONObj text;
    BSONObj where;
};
// The slots hold plain function pointers, which cannot carry state, so the hooks leave what they
// saw in this global for the test to read.
HookCalls hookCalls;

StatusWithMatchExpression recordGeo(const char* path, int type, const BSONObj& section) {
    hookCalls.geoPath = path;
    hookCalls.geoType = type;
    // The section belongs to a query that in these tests is a temporary, destroyed at the end of
    // the statement that parses it. The owned copy is what the next lines compare.
    hookCalls.geoSection = section.getOwned();
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<AtomicMatchExpression>()));
}

StatusWithMatchExpression recordText(const BSONObj& text) {
    hookCalls.text = text.getOwned();
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<FalseMatchExpression>()));
}

StatusWithMatchExpression recordWhere(const BSONElement& where) {
    // Turns the element into a one-field document of its own, which keeps the name: {$where:
    // 'this.a'}. This shows that the hook received the element and not merely its value.
    hookCalls.where = where.wrapInObject();
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<AtomicMatchExpression>()));
}

class RegisteredHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global outlives a test, so it is cleared to keep an earlier test's calls from
        // satisfying a later check.
        hookCalls = HookCalls();
    }

private:
    // Takes effect when the fixture is constructed, before SetUp and the test body.
    ScopedParseHooks _hooks{recordGeo, recordText, recordWhere};
};

TEST_F(RegisteredHooksTest, HandTheirOperatorsToTheRegisteredHooks) {
    // The hook gets the whole operator document and its node stands for all of it: $maxDistance
    // after $near adds no node and no error, although it is refused when it comes first or alone.
    // A single node also means no $and around it.
    EXPECT_EQ("$atomic\n", parsed(fromjson("{loc: {$near: [0, 0], $maxDistance: 5}}"))->toString());
    EXPECT_EQ("loc", hookCalls.geoPath);
    EXPECT_EQ(BSONObj::opNEAR, hookCalls.geoType);
    EXPECT_EQ(fromjson("{$near: [0, 0], $maxDistance: 5}").toString(), hookCalls.geoSection.toString());

    // Operators that are not part of the geo condition are still parsed beside it, so $gt becomes
    // a sibling of the hook's node, in document order.
    EXPECT_EQ("$and\n    $atomic\n    loc $gt 1\n",
              parsed(fromjson("{loc: {$geoWithin: {$box: [[0, 0], [1, 1]]}, $gt: 1}})"))->toString());
    EXPECT_EQ(BSONObj::opWITHIN, hookCalls.geoType);

    EXPECT_EQ("$false\n", parsed(fromjson("{$text: {$search: 'coffee'}}"))->toString());
    // The text hook is given the value of $text, without the operator name, unlike the where hook
    // below.
    EXPECT_EQ(fromjson("{$search: 'coffee'}").toString(), hookCalls.text.toString());

    // A branch of $or is parsed like a query of its own, so $where is accepted there too and its
    // node takes its place among the branches.
    EXPECT_EQ("$or\n    $atomic\n    a == 1\n", parsed(fromjson("{$or: [{$where: 'this.a'}, {a: 1}]}"))->toString());
    EXPECT_EQ(fromjson("{$where: 'this.a'}").toString(), hookCalls.where.toString());
}

}  // namespace
}  // namespace telvo
