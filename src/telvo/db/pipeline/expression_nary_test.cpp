/*
 * Checks the operators by parsing JSON expressions and comparing what comes out with expected
 * text. A shared fixture takes one expression and one document through parse, an optional optimize
 * and evaluation, and turns the value or the error into a string. The three operator tables ask
 * for the same string from the tree as written and from the optimized one, so a rewrite that
 * changes a value, a numeric type or an error code shows up. A fourth table compares the
 * serialized form of optimized trees, which shows what was folded, taken in or dropped. The
 * remaining tests cover parse errors, strings cut inside a UTF-8 sequence, and field dependencies.
 */
#include "telvo/db/pipeline/expression_nary.h"

#include "telvo/db/pipeline/expression_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using bson_test::codeOf;
using bson_test::messageOf;

// Values, types and failures all become strings here, so one equality check covers them and a
// table row needs a single expected column. The object lives for a whole test, so the rows of one
// table share it.
class NaryFixture : public ExpressionTestBase {
protected:
    // The result's text (a double with every digit that tells it apart)
    // and type name or "error <code>", of the plain tree or of the optimized
    // one.
    std::string outcome(const char* operandJson, const char* documentJson, bool optimized) {
        // Parsing and optimizing sit inside the try block as well, so an error raised there reads
        // the same as one raised by evaluation. A row therefore does not tell at which stage an
        // expression failed; tests that care call parse on its own.
        try {
            ExpressionHandle expression = parse(operandJson);
            if (optimized)
                expression = expression->optimize();
            // The count is read after parsing and optimizing, so variable ids handed out by then
            // are included.
            Variables vars(_idGenerator.getIdCount(), Document(fromjson(documentJson)));
            const Value result = expression->evaluateInternal(&vars);
            // Doubles are printed here with 17 significant digits, enough to tell any two apart:
            // 0.1 * 3 * 5 gives 1.5000000000000002, while 0.1 * 15 gives 1.5, and a shorter print
            // could show both as 1.5.
            if (result.getType() == NumberDouble) {
                // The longest text %.17g yields for a finite double is 24 characters (sign, 17
                // digits, point, and an exponent such as e-308), so 32 bytes hold it with its
                // terminator.
                char digits[32];
                std::snprintf(digits, sizeof(digits), "%.17g", result.getDouble());
                return std::string(digits) + " NumberDouble";
            }
            // The type name is part of the result because the text alone is ambiguous: an int 3
            // and a long 3 must count as different outcomes.
            return result.toString() + " " + typeName(result.getType());
        } catch (const DBException& e) {
            // Only the code is kept, so message texts need their own checks through messageOf. An
            // exception of another type is not caught and fails the test.
            return "error " + std::to_string(e.getCode());
        }
    }

    // Nothing is evaluated and no exception is turned into text, so an expression given here has
    // to parse and optimize without throwing, even if evaluating it would fail.
    std::string serializedOptimized(const char* operandJson) {
        return serialized(parse(operandJson)->optimize());
    }
};

// A whole double prints without a decimal point, as in "7 NumberDouble", so in expected the type
// name is what separates it from an int 7.
struct OperatorCase {
    const char* expression;
    const char* document;
    const char* expected;  // the result's JSON and type name, or "error <code>"
};

// Each row runs on the plain tree and after optimization, which folds the
// constant operands: both roads give the same value or the same error.
TEST_F(NaryFixture, OperatorTable) {
    // The order rows use numbers where regrouping shows. Doubles near 1e16 are 2 apart, so 1e16 +
    // 1 rounds back to 1e16 and adding 1 again changes nothing, while 1 + 1 folded first would
    // give 10000000000000002. With 9007199254740993, 1 and 0.5, adding in doubles gives
    // 9007199254740992, while adding the two integers first would end at 9007199254740994. In the
    // nested $add, 1 + 2147483647 is already a long, so taking away 1 leaves a long 2147483647;
    // folding 2147483647 and -1 first would leave an int.
    const OperatorCase cases[] = {
        {"{$add: [1, 2]}", "{}", "3 NumberInt32"},
        {"{$add: [2147483647, 1]}", "{}", "2147483648 NumberLong64"},
        {"{$add: [1, 2.5]}", "{}", "3.5 NumberDouble"},
        {"{$add: ['$l', 2]}", "{l: NumberLong(1)}", "3 NumberLong64"},
        {"{$add: []}", "{}", "0 NumberInt32"},
        {"{$add: [null, 'x']}", "{}", "null NULL"},
        {"{$add: ['x', null]}", "{}", "error 16554"},
        {"{$add: ['$a', 'x']}", "{a: null}", "null NULL"},
        {"{$add: ['$a', 'x', 1]}", "{a: 1}", "error 16554"},
        {"{$add: ['$d', 1000]}", "{d: new Date(0)}", "1970-01-01T00:00:01 Date"},
        {"{$add: ['$d', 0.9]}", "{d: new Date(1000)}", "1970-01-01T00:00:01 Date"},
        {"{$add: ['$d', 0.9]}", "{d: new Date(-1000)}", "1969-12-31T23:59:59 Date"},
        {"{$add: ['$d', '$d']}", "{d: new Date(0)}", "error 16612"},
        {"{$add: ['$l', 1]}", "{l: NumberLong(9223372036854775807)}",
         "-9223372036854775808 NumberLong64"},
        // Operands in their written order: doubles round at every step, and
        // an int total widens to a long where it passes the int range.
        {"{$add: [1e16, 1, 1]}", "{}", "10000000000000000 NumberDouble"},
        {"{$add: ['$a', 1, 1]}", "{a: 1e16}", "10000000000000000 NumberDouble"},
        {"{$add: [1, '$a', 1]}", "{a: 1e16}", "10000000000000000 NumberDouble"},
        {"{$add: [1e16, 1, '$one']}", "{one: 1}", "10000000000000000 NumberDouble"},
        {"{$add: [{$add: ['$a', 2147483647]}, -1]}", "{a: 1}", "2147483647 NumberLong64"},
        {"{$add: [NumberLong(9007199254740993), 1, '$half']}", "{half: 0.5}", "9007199254740992 NumberDouble"},
        {"{$multiply: ['$a', 3, 5]}", "{a: 0.1}", "1.5000000000000002 NumberDouble"},
        {"{$multiply: []}", "{}", "1 NumberInt32"},
        {"{$multiply: [2, 3.5]}", "{}", "7 NumberDouble"},
        {"{$multiply: ['$l', 2]}", "{l: NumberLong(4611686018427387904)}",
         "-9223372036854775808 NumberLong64"},
        {"{$multiply: [65536, 65536]}", "{}", "4294967296 NumberLong64"},
        {"{$multiply: [2, '$d']}", "{d: new Date(0)}", "error 16555"},
        {"{$subtract: ['$d2', '$d1']}", "{d1: new Date(1000), d2: new Date(3000)}",
         "2000 NumberLong64"},
        {"{$subtract: ['$d', 60000]}", "{d: new Date(60000)}", "1970-01-01T00:00:00 Date"},
        {"{$subtract: [5, '$d']}", "{d: new Date(0)}", "error 16556"},
        {"{$subtract: ['$d', 'x']}", "{d: new Date(0)}", "error 16613"},
        {"{$subtract: ['$d', null]}", "{d: new Date(0)}", "null NULL"},
        {"{$subtract: ['$l', 1]}", "{l: NumberLong(-9223372036854775808)}",
         "9223372036854775807 NumberLong64"},
        {"{$subtract: [5, 7]}", "{}", "-2 NumberInt32"},
        {"{$divide: [6, 3]}", "{}", "2 NumberDouble"},
        {"{$divide: [1, 0]}", "{}", "error 16608"},
        {"{$divide: [1, -0.0]}", "{}", "error 16608"},
        {"{$divide: [null, 0]}", "{}", "null NULL"},
        {"{$divide: ['a', 1]}", "{}", "error 16609"},
        {"{$mod: [7, 0.0]}", "{}", "error 16610"},
        {"{$mod: ['$l', 2]}", "{l: NumberLong(7)}", "1 NumberLong64"},
        {"{$mod: [7, 2.0]}", "{}", "1 NumberInt32"},
        {"{$mod: [7, 2.5]}", "{}", "2 NumberDouble"},
        {"{$mod: [7.0, 2]}", "{}", "1 NumberDouble"},
        {"{$mod: [-7, 2]}", "{}", "-1 NumberInt32"},
        {"{$mod: [7, 3000000000.0]}", "{}", "7 NumberDouble"},
        {"{$mod: [-2147483648, -1]}", "{}", "0 NumberInt32"},
        {"{$mod: ['$l', -1]}", "{l: NumberLong(-9223372036854775808)}",
         "0 NumberLong64"},
        {"{$mod: [{$literal: NumberLong(-9223372036854775808)}, -1]}", "{}",
         "0 NumberLong64"},
        {"{$mod: ['x', 1]}", "{}", "error 16611"},
        {"{$and: []}", "{}", "true Bool"},
        {"{$or: []}", "{}", "false Bool"},
        {"{$and: ['$f', {$divide: [1, '$zero']}]}", "{f: false, zero: 0}", "false Bool"},
        {"{$and: ['$a', true]}", "{a: 1}", "true Bool"},
        // A deciding constant after an operand that fails does not decide.
        {"{$and: [{$add: ['$s', 1]}, false]}", "{s: 'x'}", "error 16554"},
        {"{$and: ['$t', {$and: [{$add: ['$s', 1]}, false]}]}", "{t: 1, s: 'x'}", "error 16554"},
        {"{$or: [{$add: ['$s', 1]}, true]}", "{s: 'x'}", "error 16554"},
        {"{$and: [false, {$add: ['$s', 1]}]}", "{s: 'x'}", "false Bool"},
        {"{$or: ['$a', false]}", "{}", "false Bool"},
        {"{$or: ['$a', 'x']}", "{}", "true Bool"},
        {"{$not: '$missingField'}", "{}", "true Bool"},
        {"{$not: [0]}", "{}", "true Bool"},
        {"{$not: ['']}", "{}", "false Bool"},
        {"{$cmp: [1, 2]}", "{}", "-1 NumberInt32"},
        {"{$eq: [1, 1.0]}", "{}", "true Bool"},
        {"{$ne: ['$a', '$b']}", "{}", "false Bool"},
        {"{$gt: ['abc', 5]}", "{}", "true Bool"},
        {"{$gte: [2, 2]}", "{}", "true Bool"},
        {"{$lt: [2, 2]}", "{}", "false Bool"},
        {"{$lte: [1, 2]}", "{}", "true Bool"},
        {"{$cond: ['$flag', '$a', '$b']}", "{flag: 1, a: 'A', b: 'B'}", "\"A\" String"},
        {"{$cond: {if: '$flag', then: '$a', else: '$b'}}", "{a: 'A', b: 'B'}", "\"B\" String"},
        {"{$cond: [true, '$missing', 1]}", "{}", "MISSING EOO"},
        {"{$ifNull: ['$a', 'default']}", "{a: null}", "\"default\" String"},
        {"{$ifNull: ['$a', 'default']}", "{a: 0}", "0 NumberInt32"},
        {"{$ifNull: ['$a', '$b']}", "{}", "MISSING EOO"},
        {"{$cond: [false, {$add: ['x', 1]}, 1]}", "{}", "1 NumberInt32"},
        {"{$cond: ['$f', {$divide: [1, 0]}, 'no']}", "{f: false}", "\"no\" String"},
        {"{$cond: ['$f', {$divide: [1, 0]}, 'no']}", "{f: true}", "error 16608"},
        {"{$cond: ['$f', {$setIsSubset: ['$a', 5]}, 'no']}", "{}", "\"no\" String"},
        {"{$setIsSubset: ['$a', 5]}", "{a: [1]}", "error 17042"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and
    // the streamed expression and document identify it.
    for (const OperatorCase& c : cases) {
        // Each call to outcome parses the expression anew, so the optimized run below cannot be
        // affected by this one, nor this one by a rewrite.
        EXPECT_EQ(outcome(c.expression, c.document, false), c.expected) << c.expression << " on " << c.document;
        // A deciding constant is what makes this run differ from the plain one in risk: for {$and:
        // [{$add: ['$s', 1]}, false]} with s 'x', folding the whole node to false would hide error
        // 16554.
        EXPECT_EQ(outcome(c.expression, c.document, true), c.expected)
            << c.expression << " on " << c.document << ", optimized";
    }
}

// String and date operators, plain and folded alike. 2014-01-01 is a
// Wednesday (1388534400000 ms), 2014-01-05 its first Sunday, 2012-01-01 a
// Sunday.
TEST_F(NaryFixture, StringAndDateOperatorTable) {
    // Dates before 1970 must round down, not toward zero: -1 ms is 23:59:59.999 on 1969-12-31, so
    // the millisecond is 999 and the second 59, and -1001 also has millisecond 999 although the
    // C++ remainder by 1000 is -1. Weeks start on Sunday and days before the first Sunday are week
    // 0, so 2014-01-01 is in week 0 and 2014-01-05 in week 1. Days of the week count from Sunday
    // as 1, which makes a Wednesday 4. Case mapping touches ASCII letters only: the accented
    // letter in the $toLower row stays as it is.
    const OperatorCase cases[] = {
        {"{$concat: []}", "{}", "\"\" String"},
        {"{$concat: ['a', '$b', 'c']}", "{b: 'B'}", "\"aBc\" String"},
        {"{$concat: ['a', null, 5]}", "{}", "null NULL"},
        {"{$concat: ['a', 5]}", "{}", "error 16702"},
        {"{$strcasecmp: ['abc', 'ABC']}", "{}", "0 NumberInt32"},
        {"{$strcasecmp: ['a', 'ab']}", "{}", "-1 NumberInt32"},
        {"{$strcasecmp: [null, '']}", "{}", "0 NumberInt32"},
        {"{$strcasecmp: ['\u00e9', '\u00c9']}", "{}", "1 NumberInt32"},
        {"{$substr: ['hello', 1, 3]}", "{}", "\"ell\" String"},
        {"{$substr: ['hello', 1, -1]}", "{}", "\"ello\" String"},
        {"{$substr: ['hello', -1, 2]}", "{}", "\"\" String"},
        {"{$substr: ['hello', 5, 1]}", "{}", "\"\" String"},
        {"{$substr: ['hello', 1.9, 2.9]}", "{}", "\"el\" String"},
        {"{$substr: [12345, 1, 2]}", "{}", "\"23\" String"},
        {"{$substr: ['hello', '1', 2]}", "{}", "error 16034"},
        {"{$substr: ['hello', 1, '2']}", "{}", "error 16035"},
        {"{$substr: [{$literal: {}}, 1, 2]}", "{}", "error 16007"},
        {"{$toUpper: null}", "{}", "\"\" String"},
        {"{$toUpper: 'aBc1'}", "{}", "\"ABC1\" String"},
        {"{$toLower: '\u00c0B'}", "{}", "\"\u00c0b\" String"},
        {"{$dayOfWeek: '$d'}", "{d: new Date(1388534400000)}", "4 NumberInt32"},
        {"{$dayOfYear: '$d'}", "{d: new Date(1388534400000)}", "1 NumberInt32"},
        {"{$week: '$d'}", "{d: new Date(1388534400000)}", "0 NumberInt32"},
        {"{$week: '$d'}", "{d: new Date(1388880000000)}", "1 NumberInt32"},
        {"{$week: '$d'}", "{d: new Date(1325376000000)}", "1 NumberInt32"},
        {"{$year: '$d'}", "{d: new Date(1388534400000)}", "2014 NumberInt32"},
        {"{$month: '$d'}", "{d: new Date(1388880000000)}", "1 NumberInt32"},
        {"{$dayOfMonth: '$d'}", "{d: new Date(1388880000000)}", "5 NumberInt32"},
        {"{$hour: '$d'}", "{d: new Date(1388538000000)}", "1 NumberInt32"},
        {"{$minute: '$d'}", "{d: new Date(1388534460000)}", "1 NumberInt32"},
        {"{$millisecond: '$d'}", "{d: new Date(-1)}", "999 NumberInt32"},
        {"{$millisecond: '$d'}", "{d: new Date(-1001)}", "999 NumberInt32"},
        {"{$millisecond: '$t'}", "{t: Timestamp(5, 1)}", "0 NumberInt32"},
        {"{$second: '$d'}", "{d: new Date(-1)}", "59 NumberInt32"},
        {"{$year: '$d'}", "{d: new Date(-1)}", "1969 NumberInt32"},
        {"{$year: '$d'}", "{d: new Date(-17280000000)}", "error 16422"},
        {"{$year: '$d'}", "{d: new Date(32567212800000)}", "error 16423"},
        {"{$hour: null}", "{}", "error 16006"},
    };
    // Rows whose operands are all constants exercise folding in the second run; rows that read a
    // field such as '$d' still need the document there, since the field's value is unknown when
    // the tree is optimized.
    for (const OperatorCase& c : cases) {
        EXPECT_EQ(outcome(c.expression, c.document, false), c.expected) << c.expression << " on " << c.document;
        EXPECT_EQ(outcome(c.expression, c.document, true), c.expected)
            << c.expression << " on " << c.document << ", optimized";
    }
    // The lambda parses and never evaluates, so this shows the operand count is checked at parse
    // time. The array is taken as the operand list, which makes two operands, whereas {$hour:
    // null} in the table passes one bare operand.
    EXPECT_EQ(codeOf([&] { parse("{$hour: [1, 2]}"); }), 16020);
}

// Set and array operators, plain and folded alike. Unordered set results are
// checked through $setEquals against the expected members.
TEST_F(NaryFixture, SetAndArrayOperatorTable) {
    // Several rows fix where evaluation stops. $setEquals over [1], [2] and 5 is false because the
    // first two already differ, but over [1], [1] and 5 it reaches the number and fails with
    // 17044. An intersection that is already empty returns [] without looking at a later null or
    // 5. $setDifference keeps the order of its first operand and drops repeats, [3, 1, 3, 2] less
    // [2] being [3, 1], so its result can be compared directly. A lone array operand needs a
    // second pair of brackets, because the outer array is the operand list.
    const OperatorCase cases[] = {
        {"{$setEquals: [[1, 2, 2], [2, 1]]}", "{}", "true Bool"},
        {"{$setEquals: [[1], [1.0]]}", "{}", "true Bool"},
        {"{$setEquals: [[1], [1, 2]]}", "{}", "false Bool"},
        {"{$setEquals: [[1], [2], 5]}", "{}", "false Bool"},
        {"{$setEquals: [[1], [1], 5]}", "{}", "error 17044"},
        {"{$setEquals: [{$setIntersection: [[1, 2, 3], [2, 3, 4]]}, [2, 3]]}", "{}", "true Bool"},
        {"{$setEquals: [{$setIntersection: ['$a', [2, 3, 4], '$b']}, [3]]}", "{a: [1, 2, 3], b: [3]}", "true Bool"},
        {"{$setIntersection: [[1], null]}", "{}", "null NULL"},
        {"{$setIntersection: [null, [1]]}", "{}", "null NULL"},
        {"{$setIntersection: [[], null]}", "{}", "[] Array"},
        {"{$setIntersection: ['$e', 5]}", "{e: []}", "[] Array"},
        {"{$setIntersection: []}", "{}", "[] Array"},
        {"{$setEquals: [{$setUnion: [[1, 1], [2]]}, [1, 2]]}", "{}", "true Bool"},
        {"{$size: {$setUnion: [[1, 1], [2], [1.0]]}}", "{}", "2 NumberInt32"},
        {"{$setUnion: [[1], null]}", "{}", "null NULL"},
        {"{$setUnion: [[1], 'a']}", "{}", "error 17043"},
        {"{$setDifference: [[3, 1, 3, 2], [2]]}", "{}", "[3, 1] Array"},
        {"{$setDifference: [[1], [1.0]]}", "{}", "[] Array"},
        {"{$setDifference: [5, null]}", "{}", "null NULL"},
        {"{$setDifference: [[1], 5]}", "{}", "error 17049"},
        {"{$setDifference: [5, [1]]}", "{}", "error 17048"},
        {"{$setIsSubset: [[], []]}", "{}", "true Bool"},
        {"{$setIsSubset: [[1, 1], [1]]}", "{}", "true Bool"},
        {"{$setIsSubset: ['$a', [1, 2]]}", "{a: [2, 1.0]}", "true Bool"},
        {"{$setIsSubset: ['$a', [1, 2]]}", "{a: [3]}", "false Bool"},
        {"{$setIsSubset: [[1], null]}", "{}", "error 17042"},
        {"{$setIsSubset: [null, [1]]}", "{}", "error 17046"},
        {"{$allElementsTrue: [[]]}", "{}", "true Bool"},
        {"{$allElementsTrue: [[1, '', []]]}", "{}", "true Bool"},
        {"{$allElementsTrue: [[1, 0]]}", "{}", "false Bool"},
        {"{$anyElementTrue: [[]]}", "{}", "false Bool"},
        {"{$anyElementTrue: [[0, null, false]]}", "{}", "false Bool"},
        {"{$allElementsTrue: null}", "{}", "error 17040"},
        {"{$size: [[]]}", "{}", "0 NumberInt32"},
        {"{$size: [[1, 2]]}", "{}", "2 NumberInt32"},
        {"{$size: null}", "{}", "error 17124"},
    };
    // Literal arrays count as constants when their members do, so most of these rows fold
    // completely in the optimized run; the ones reading '$a', '$b' or '$e' do not.
    for (const OperatorCase& c : cases) {
        EXPECT_EQ(outcome(c.expression, c.document, false), c.expected) << c.expression << " on " << c.document;
        EXPECT_EQ(outcome(c.expression, c.document, true), c.expected)
            << c.expression << " on " << c.document << ", optimized";
    }
    // $setEquals accepts any count from two up, so it has its own check and wording in place of
    // the fixed-arity message.
    EXPECT_EQ(messageOf([&] { parse("{$setEquals: [[1]]}"); }), "$setEquals needs at least two arguments had: 1");
    // A missing field is reported under the type name EOO, the same name the operator table shows
    // for a missing result.
    const ExpressionHandle sizeOfMissing = parse("{$size: '$missing'}");
    Variables noFields;
    EXPECT_EQ(messageOf([&] { sizeOfMissing->evaluateInternal(&noFields); }),
              "The argument to $size must be an Array, but was of type: EOO");
    // The first operand has to be a real array, or evaluation would stop there and the message
    // would not name the type of the second, the constant 5.
    const ExpressionHandle unionWithNumber = parse("{$setUnion: ['$a', 5]}");
    Variables withArray(0, Document(fromjson("{a: [1]}")));
    EXPECT_EQ(messageOf([&] { unionWithNumber->evaluateInternal(&withArray); }),
              "All operands of $setUnion must be arrays. One argument is of type: NumberInt32");
    // The constant second operand makes optimize return the node that holds a prepared set.
    // Serialized, it must still read as an ordinary $setIsSubset with the array as a constant.
    const ExpressionHandle prepared = parse("{$setIsSubset: ['$a', [1]]}")->optimize();
    EXPECT_EQ(serialized(prepared), "{ $setIsSubset: [ \"$a\", { $const: [ 1 ] } ] }");
    // Only the second operand is settled by optimizing; the first is read from the document, so
    // its type is checked at evaluation, and here the 5 fails with the prepared node's code 17310.
    Variables vars(0, Document(fromjson("{a: 5}")));
    EXPECT_EQ(codeOf([&] { prepared->evaluateInternal(&vars); }), 17310);
}

// A cut inside a UTF-8 sequence yields bytes that are no valid UTF-8; they
// are stored, compared and written out as they are.
TEST_F(NaryFixture, SubstrCutInsideUtf8StaysUsable) {
    // The accented letter takes two bytes in UTF-8, C3 A9, so one byte from offset 0 is a lone C3.
    // The operands are all constants, so the cut already goes through folding and the result is
    // read without a document.
    const ExpressionHandle cut = parse("{$substr: ['\u00e9t\u00e9', 0, 1]}")->optimize();
    Variables vars;
    const Value result = cut->evaluateInternal(&vars);
    // The size is asserted, not just expected, because the next check reads byte 0.
    ASSERT_EQ(result.getStringData().size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(result.getStringData().rawData()[0]), 0xC3);
    BSONObjBuilder builder;
    result.addToBsonObj(builder, "s");
    const BSONObj out = builder.obj();
    // The stored size of a BSON string includes its terminating zero, so one byte of text gives 2.
    EXPECT_EQ(out.firstElement().valuestrsize(), 2);
    (void)out.toString();
    (void)out.jsonString(Extended);
    (void)result.toString();
    // Comparison works on the bytes, so the cut result equals a string built from the single byte
    // C3.
    EXPECT_EQ(Value::compare(result, Value(StringData("\xC3", 1))), 0);
    // C3 is not an ASCII letter, so upper-casing passes it through unchanged even without the byte
    // that should follow it.
    EXPECT_EQ(outcome("{$toUpper: {$substr: ['\u00e9', 0, 1]}}", "{}", false), "\"\xC3\" String");
}

// Everything here fails while parsing, before a document is involved. The object form of $cond has
// a code for each absent part: 17080 for if, 17081 for then, 17082 for else. An empty object lacks
// all three and gives 17080, so if is the one reported first.
TEST_F(NaryFixture, ArityAndConditionalParseErrors) {
    EXPECT_EQ(messageOf([&] { parse("{$not: ['$a', '$b']}"); }),
              "Expression $not takes exactly 1 arguments. 2 were passed in.");
    EXPECT_EQ(messageOf([&] { parse("{$cond: []}"); }), "Expression $cond takes exactly 3 arguments. 0 were passed in.");
    // The comparison operators share one class, so the message has to take its name from the
    // operator actually written, here $eq.
    EXPECT_EQ(messageOf([&] { parse("{$eq: [1]}"); }), "Expression $eq takes exactly 2 arguments. 1 were passed in.");
    EXPECT_EQ(codeOf([&] { parse("{$cond: [1, 2]}"); }), 16020);
    EXPECT_EQ(codeOf([&] { parse("{$cond: {if: true, then: 1}}"); }), 17082);
    EXPECT_EQ(codeOf([&] { parse("{$cond: {}}"); }), 17080);
    EXPECT_EQ(codeOf([&] { parse("{$cond: {if: 1, else: 3}}"); }), 17081);
    EXPECT_EQ(messageOf([&] { parse("{$cond: {if: 1, then: 2, else: 3, when: 4}}"); }),
              "Unrecognized parameter to $cond: when");
    // Both faults are present, an unknown operator inside and two operands for $not. Checking the
    // count first would give 16020 instead of 15999.
    EXPECT_EQ(codeOf([&] { parse("{$not: [{$nosuch: 1}, 2]}"); }), 15999) << "operands are parsed first";
    // Operator names are matched with their case, so $ADD is not taken for $add.
    EXPECT_EQ(messageOf([&] { parse("{$ADD: [1]}"); }), "invalid operator '$ADD'");
}

// Holds the text of the optimized tree, not of a value; a constant shows up as { $const: ... },
// which makes a fold visible.
struct OptimizedShapeCase {
    const char* expression;
    const char* serialized;
};

// Pins the shape of the tree, which the value tables cannot see: a fold that never happened would
// still give right results there.
TEST_F(NaryFixture, OptimizationFoldsAndFlattens) {
    // Leading ints 3 and 5 become 15, but 2147483647 and 1 stay apart because their sum is a long,
    // no longer an int like its operands. In "$and" a true constant is dropped, as it cannot
    // change the outcome, while 0 stays behind '$a', whose evaluation may fail first, and cuts off
    // what follows: '$a', {$and: ['$b', 0, '$x']}, '$c' becomes '$a', '$b', 0. With 0 in front
    // nothing is evaluated before it, so the node becomes false. "$or" mirrors this with the truth
    // values swapped.
    const OptimizedShapeCase cases[] = {
        {"{$add: [1, 2]}", "{ $const: 3 }"},
        // Arithmetic keeps its operands in the written order; only leading
        // constants fold, where the fold is exact.
        {"{$add: ['$a', {$add: ['$b', 2]}, 3, '$c']}",
         "{ $add: [ \"$a\", { $add: [ \"$b\", { $const: 2 } ] }, { $const: 3 }, \"$c\" ] }"},
        {"{$add: [1, 2, '$a', 3]}", "{ $add: [ { $const: 3 }, \"$a\", { $const: 3 } ] }"},
        {"{$add: [0.5, NumberLong(1), '$a']}", "{ $add: [ { $const: 1.5 }, \"$a\" ] }"},
        {"{$add: [1, null, '$a']}", "{ $add: [ { $const: null }, \"$a\" ] }"},
        {"{$add: [2147483647, 1, '$a']}", "{ $add: [ { $const: 2147483647 }, { $const: 1 }, \"$a\" ] }"},
        {"{$add: [NumberLong(9007199254740993), 1, '$a']}",
         "{ $add: [ { $const: 9007199254740993 }, { $const: 1 }, \"$a\" ] }"},
        {"{$add: [{$literal: new Date(0)}, 1, '$a']}",
         "{ $add: [ { $const: new Date(0) }, { $const: 1 }, \"$a\" ] }"},
        {"{$multiply: [3, 5, '$a']}", "{ $multiply: [ { $const: 15 }, \"$a\" ] }"},
        {"{$multiply: [65536, 65536, '$a']}", "{ $multiply: [ { $const: 65536 }, { $const: 65536 }, \"$a\" ] }"},
        {"{$and: ['$a', {$and: ['$b', '$c']}]}", "{ $and: [ \"$a\", \"$b\", \"$c\" ] }"},
        {"{$and: ['$a', {$or: ['$b', '$c']}]}", "{ $and: [ \"$a\", { $or: [ \"$b\", \"$c\" ] } ] }"},
        {"{$and: ['$a', true]}", "{ $and: [ \"$a\" ] }"},
        {"{$and: ['$a', '$b', 1]}", "{ $and: [ \"$a\", \"$b\" ] }"},
        {"{$and: ['$a', 0]}", "{ $and: [ \"$a\", { $const: 0 } ] }"},
        {"{$and: ['$a', {$and: ['$b', 0, '$x']}, '$c']}", "{ $and: [ \"$a\", \"$b\", { $const: 0 } ] }"},
        {"{$and: [{$and: ['$a', '$b']}]}", "{ $and: [ \"$a\", \"$b\" ] }"},
        {"{$and: [0, '$a']}", "{ $const: false }"},
        {"{$or: ['$a', 'x', '$b']}", "{ $or: [ \"$a\", { $const: \"x\" } ] }"},
        {"{$or: [false, '$a', {$or: ['$b', null, '$c']}]}", "{ $or: [ \"$a\", \"$b\", \"$c\" ] }"},
        {"{$or: ['$a', '$b', null]}", "{ $or: [ \"$a\", \"$b\" ] }"},
        {"{$cond: [true, '$a', '$b']}", "{ $cond: [ { $const: true }, \"$a\", \"$b\" ] }"},
        {"{$subtract: ['$a', {$add: [1, 2]}]}", "{ $subtract: [ \"$a\", { $const: 3 } ] }"},
        {"{$add: ['$a']}", "{ $add: [ \"$a\" ] }"},
        {"{$or: ['$a']}", "{ $or: [ \"$a\" ] }"},
        {"{$multiply: [2, '$a', 3]}", "{ $multiply: [ { $const: 2 }, \"$a\", { $const: 3 } ] }"},
        {"{$cond: {if: '$a', then: 1, else: 2}}", "{ $cond: [ \"$a\", { $const: 1 }, { $const: 2 } ] }"},
        {"{$not: {$and: ['$a', '$b']}}", "{ $not: [ { $and: [ \"$a\", \"$b\" ] } ] }"},
    };
    for (const OptimizedShapeCase& c : cases)
        EXPECT_EQ(serializedOptimized(c.expression), c.serialized) << c.expression;

    // With true dropped, one operand is left, but '$a' cannot replace the node, since for a: 1 the
    // result must be true and not 1. The coercing node serializes as an "$and" of one operand, so
    // its text cannot reveal the type and the cast checks it.
    const ExpressionHandle wrapped = parse("{$and: ['$a', true]}")->optimize();
    EXPECT_NE(dynamic_cast<ExpressionCoerceToBool*>(wrapped.get()), nullptr);
    EXPECT_EQ(serializedOptimized("{$add: ['$a', 'x', {$add: ['$b', 1]}]}"),
              "{ $add: [ \"$a\", { $const: \"x\" }, { $add: [ \"$b\", { $const: 1 } ] } ] }")
        << "constants that fail by themselves are left as written";
    // Optimizing must not throw here: in the operator table the same division is a branch of
    // $cond, and with a false flag the result is 'no' and not error 16608.
    EXPECT_EQ(serializedOptimized("{$divide: [1, 0]}"), "{ $divide: [ { $const: 1 }, { $const: 0 } ] }")
        << "a fold that fails leaves the node to fail where it is evaluated";
}

// Operands are searched through nested operators. A dotted path is reported whole, as "b.c" and
// not "b", and the constant 2 adds nothing; comparing complete sets also catches a field too many.
TEST_F(NaryFixture, DependenciesOfOperands) {
    DependencyTracker deps;
    parse("{$add: ['$a', {$multiply: ['$b.c', 2]}]}")->addDependencies(&deps);
    EXPECT_EQ(deps.fields, (std::set<std::string>{"a", "b.c"}));
}

}  // namespace
}  // namespace telvo
