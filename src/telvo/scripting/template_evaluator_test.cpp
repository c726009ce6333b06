/*
 * Checks template expansion against exact documents, over many random draws, with custom operators
 * and with malformed arguments. The first test is a table whose rows each run on a newly seeded
 * generator and a new evaluator, comparing both the status and whatever the builder holds. The
 * second keeps one random sequence running and checks only ranges and types, since its values
 * differ from pass to pass. The last two cover the operator table and the arguments that trip an
 * assertion instead of returning a status.
 */
#include "telvo/scripting/template_evaluator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/platform/c_library_random.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using Evaluator = BsonTemplateEvaluator;

// The generator restarts from seed 1 before every case, so the random values
// are the C library's first draws: 1804289383, 846930886, 1681692777, ...
constexpr unsigned kTemplateTestSeed = 1;

// One row of the table. The expected document matters for failures as well, because evaluate
// leaves in the builder the fields it appended before the failing one.
struct BsonTemplateCase {
    // Kept as text so that a failing row can be named in the trace.
    const char* templateJson;
    Evaluator::EvalStatus status;
    BSONObj expected;  // what the builder holds afterwards
};

TEST(BsonTemplateEvaluatorTest, ExpandsTemplatesIntoDocuments) {
    // The expected values follow from the first draws. For [5, 10], 1804289383 leaves 3 after
    // division by 5, so b is 8; for [0, 10, 3] the remainder 3 is tripled to 9; for [-2000000000,
    // 2000000000] the draw is smaller than the divisor and is added whole, giving -195710617. An
    // empty expected document means that the first field already failed.
    const BsonTemplateCase cases[] = {
        {"{a: 1, b: {'#RAND_INT': [5, 10]}}", Evaluator::StatusSuccess, fromjson("{a: 1, b: 8}")},
        {"{b: {'#RAND_INT': [0, 10, 3]}}", Evaluator::StatusSuccess, fromjson("{b: 9}")},
        {"{b: {'#RAND_INT': [0, 10, 3, 4]}}", Evaluator::StatusSuccess, fromjson("{b: 3}")},
        {"{b: {'#RAND_INT': [5.9, 10.2]}}", Evaluator::StatusSuccess, fromjson("{b: 8}")},
        // Bounds whose difference does not fit 32 bits.
        {"{b: {'#RAND_INT': [-2147483648, 2147483647]}}", Evaluator::StatusSuccess, fromjson("{b: -343194265}")},
        {"{b: {'#RAND_INT': [-2000000000, 2000000000]}}", Evaluator::StatusSuccess, fromjson("{b: -195710617}")},
        // A product past 32 bits is kept whole, as a 64-bit integer.
        {"{b: {'#RAND_INT': [1000000, 1000001, 10000]}}", Evaluator::StatusSuccess,
         DOC("b" << 10000000000LL)},
        {"{s: {'#RAND_STRING': [12]}}", Evaluator::StatusSuccess, fromjson("{s: 'nV0irGPyeyph'}")},
        {"{s: {'#RAND_STRING': [3.7]}}", Evaluator::StatusSuccess, fromjson("{s: 'nV0'}")},
        {"{u: {'#CONCAT': ['user', {'#RAND_INT': [0, 1000]}]}}", Evaluator::StatusSuccess,
         fromjson("{u: 'user383'}")},
        {"{u: {'#CONCAT': ['a', 2.0, 2, {x: 1}, [true]]}}", Evaluator::StatusSuccess,
         fromjson("{u: 'a2.02{ x: 1 }[ true ]'}")},
        {"{u: {'#CONCAT': [{'#RAND_STRING': [2]}, '-', {'#CONCAT': ['p', 'q']}]}}", Evaluator::StatusSuccess,
         fromjson("{u: 'nV-pq'}")},
        // Copied unchanged: not a template, or not a direct value.
        {"{a: {b: {'#RAND_INT': [0, 5]}}}", Evaluator::StatusSuccess, fromjson("{a: {b: {'#RAND_INT': [0, 5]}}}")},
        {"{x: {y: 1, '#RAND_INT': [0, 5]}}", Evaluator::StatusSuccess, fromjson("{x: {y: 1, '#RAND_INT': [0, 5]}}")},
        {"{x: {}, y: ['#a'], z: 'text'}", Evaluator::StatusSuccess, fromjson("{x: {}, y: ['#a'], z: 'text'}")},
        {"{a: [{'#RAND_INT': [0, 5]}]}", Evaluator::StatusSuccess, fromjson("{a: [{'#RAND_INT': [0, 5]}]}")},
        // Refused arguments.
        {"{b: {'#RAND_INT': [5, 5]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{b: {'#RAND_INT': [10, 5]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{b: {'#RAND_INT': [5, '10']}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{b: {'#RAND_INT': [5]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{b: {'#RAND_INT': [0, 10, 'x']}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': [0]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': [-3]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': [16777217]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': ['12']}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': [12, 1]}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{s: {'#RAND_STRING': []}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{u: {'#CONCAT': ['only']}}", Evaluator::StatusBadArguments, BSONObj()},
        {"{u: {'#CONCAT': ['a', {'#RAND_INT': [3, 1]}]}}", Evaluator::StatusBadArguments, BSONObj()},
        // Unknown operators, the fields before them already appended.
        {"{u: {'#CONCAT': ['a', {'#NOPE': [1]}]}}", Evaluator::StatusUnknownOperator, BSONObj()},
        {"{a: 1, b: {'#rand_int': [0, 5]}, c: 2}", Evaluator::StatusUnknownOperator, fromjson("{a: 1}")},
        {"{a: 1, b: {'#': [0, 5]}}", Evaluator::StatusUnknownOperator, fromjson("{a: 1}")},
        {"{a: 1, b: {'#RAND_INT': [0, 5]}, c: {'#X': []}, d: 4}", Evaluator::StatusUnknownOperator,
         fromjson("{a: 1, b: 3}")},
    };
    for (const BsonTemplateCase& c : cases) {
        SCOPED_TRACE(c.templateJson);
        // Reseeding for each row makes its values independent of the rows before it; without this,
        // adding or moving a row would change the later results.
        platform::seedCLibraryRandom(kTemplateTestSeed);
        Evaluator evaluator;
        BSONObjBuilder out;
        EXPECT_EQ(c.status, evaluator.evaluate(fromjson(c.templateJson), out));
        // The builder is finished after failures too, which shows that the failing operator left
        // no partial element behind.
        EXPECT_TRUE(unittest::sameDocument(c.expected, out.obj()));
    }
}

// Seeded once, outside the loop, so that each pass continues the sequence and sees new values
// while the whole run stays repeatable.
TEST(BsonTemplateEvaluatorTest, RandomValuesStayInTheirRangesOverManyDraws) {
    platform::seedCLibraryRandom(kTemplateTestSeed);
    Evaluator evaluator;
    // Written out again here, so the test does not depend on the evaluator's own constant.
    const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fields are evaluated in this order, and each pass takes eight draws: one for each of the
    // four integers and four for the string, whose last draw supplies only two of the 17
    // characters.
    const BSONObj templates = fromjson(
        "{wide: {'#RAND_INT': [-2000000000, 2000000000]}, full: {'#RAND_INT': [-2147483648, 2147483647]},"
        " small: {'#RAND_INT': [-3, 2]}, times: {'#RAND_INT': [0, 10, 3]}, s: {'#RAND_STRING': [17]}}");
    // Gathered over all passes, because a single small draw may legitimately land near the lower
    // bound. One value above -1705032704 is enough.
    bool sawAboveAnyWrappedRange = false;
    for (int draw = 0; draw < 2000; ++draw) {
        BSONObjBuilder out;
        ASSERT_EQ(Evaluator::StatusSuccess, evaluator.evaluate(templates, out));
        const BSONObj doc = out.obj();
        const int wide = doc.getField("wide").Int();
        // The strict comparisons admit -2000000000 and exclude 2000000000: the lower bound can be
        // drawn, the upper one cannot.
        EXPECT_LT(-2000000001, wide);
        EXPECT_GT(2000000000, wide);
        // A difference wrapped to 32 bits would keep every value within
        // 294967296 of the lower bound.
        sawAboveAnyWrappedRange = sawAboveAnyWrappedRange || wide > -2000000000 + 294967296;
        // Whatever is drawn between these bounds fits 32 bits, so it must be stored as a 32-bit
        // integer even though the arithmetic is done in 64.
        EXPECT_EQ(NumberInt, doc.getField("full").type());
        EXPECT_LE(-3, doc.getField("small").Int());
        EXPECT_GT(2, doc.getField("small").Int());
        // The multiplier applies after the draw: 0 to 9 times 3 gives multiples of 3 up to 27.
        EXPECT_EQ(0, doc.getField("times").Int() % 3);
        EXPECT_GE(27, doc.getField("times").Int());
        const std::string text = doc.getField("s").String();
        EXPECT_EQ(17u, text.size());
        EXPECT_EQ(std::string::npos, text.find_first_not_of(alphabet)) << text;
    }
    EXPECT_TRUE(sawAboveAnyWrappedRange);
}

// Lookup is checked before anything is registered, then one new name and one built-in name are
// given the same function, and a single document exercises both.
TEST(BsonTemplateEvaluatorTest, OperatorsCanBeAddedAndReplaced) {
    Evaluator evaluator;
    EXPECT_TRUE(evaluator.operatorFor("RAND_INT"));
    EXPECT_TRUE(evaluator.operatorFor("RAND_STRING"));
    EXPECT_TRUE(evaluator.operatorFor("CONCAT"));
    EXPECT_FALSE(evaluator.operatorFor("SEVEN"));
    // Reads neither the evaluator nor the template object, so the [] and the 0 given to it below
    // are equally acceptable; it is the built-ins that require an object or array.
    const auto seven = [](Evaluator*, const char* fieldName, const BSONObj&, BSONObjBuilder& out) {
        out.append(fieldName, 7);
        return Evaluator::StatusSuccess;
    };
    evaluator.registerOperator("SEVEN", seven);
    // The built-in would yield 0 for the [0, 1] used below, the only integer in that range, so a 7
    // there proves the replacement.
    evaluator.registerOperator("RAND_INT", seven);
    BSONObjBuilder out;
    EXPECT_EQ(Evaluator::StatusSuccess,
              evaluator.evaluate(fromjson("{a: {'#SEVEN': []}, b: {'#RAND_INT': [0, 1]}, c: {'#CONCAT': [{'#SEVEN': 0}, 1]}}"),
                                 out));
    // The '71' shows that CONCAT resolves its parts through the same table: the added operator
    // gives 7, and the plain 1 follows it as text.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{a: 7, b: 7, c: '71'}"), out.obj()));
}

// Each built-in opens its argument as an embedded object before any check of its own, so these
// inputs never reach the point where a bad-arguments status is returned.
TEST(BsonTemplateEvaluatorTest, ArgumentsThatAreNeitherObjectNorArrayFailTheAccessorsAssertion) {
    // One row for each built-in, with a number, a string and a null as the unsuitable argument.
    for (const char* templateJson : {"{b: {'#RAND_INT': 5}}", "{b: {'#RAND_STRING': 'x'}}", "{b: {'#CONCAT': null}}"}) {
        SCOPED_TRACE(templateJson);
        Evaluator evaluator;
        BSONObjBuilder out;
        EXPECT_TRUE(unittest::failsVerify([&] { evaluator.evaluate(fromjson(templateJson), out); }, "isABSONObj()"));
    }
}

}  // namespace
}  // namespace telvo
