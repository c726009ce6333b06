/*
 * Checks how aggregation expressions are parsed, optimized, evaluated, serialized and searched for
 * dependencies, by comparing results and error codes with literals. Most tests write an operand as
 * JSON, parse it through the shared base fixture and evaluate it on a small document. Parsing
 * advances the fixture's id generator, and evaluation sizes its variable slots from it, so an
 * operand has to be parsed before it is evaluated. The tests at the end use the operator registry,
 * the variable scopes and slots, and the prefix stripping directly.
 */
#include "telvo/db/pipeline/expression.h"

#include "telvo/db/pipeline/expression_test_support.h"

#include <gtest/gtest.h>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using bson_test::codeOf;
using bson_test::messageOf;

class ExpressionFixture : public ExpressionTestBase {
protected:
    // The slot count is read from _idGenerator at the time of the call, so the expression must
    // come from this fixture's parse(): the ids it handed out are then below the count.
    Value evaluate(const ExpressionHandle& expression, const char* documentJson) {
        Variables vars(_idGenerator.getIdCount(), Document(fromjson(documentJson)));
        return expression->evaluateInternal(&vars);
    }

    // The value of the operand on the document, before and after
    // optimization; the two must agree.
    Value evaluateBothWays(const char* operandJson, const char* documentJson) {
        // The operand is parsed again for the optimized run, so the plain result comes from a tree
        // that optimize() has not touched.
        const ExpressionHandle plain = parse(operandJson);
        const Value plainResult = evaluate(plain, documentJson);
        const ExpressionHandle optimized = parse(operandJson)->optimize();
        const Value optimizedResult = evaluate(optimized, documentJson);
        EXPECT_EQ(Value::compare(plainResult, optimizedResult), 0) << operandJson;
        // Equal comparison does not imply equal type: in BSON ordering int 1 and double 1.0 are
        // equal. An optimization that changed the number type would get past the line above.
        EXPECT_EQ(plainResult.getType(), optimizedResult.getType()) << operandJson;
        return plainResult;
    }

};

struct FieldPathEvalCase {
    // Pasted unchanged into {e: ...}, so a string operand has to carry its own single quotes.
    const char* operand;
    const char* document;
    const char* expected;  // {r: ...}, or {} for missing
};

TEST_F(ExpressionFixture, FieldPathsWalkDocumentsAndArrays) {
    // With a as [{b: 1}, 7, {b: [2]}, {}], '$a.b' visits each element: 7 is no document and {} has
    // no b, so both drop out and [1, [2]] remains. An array directly inside the array is not
    // entered, hence [] for [[{b: 1}]], whereas a plain 5 gives missing and not an empty array.
    const FieldPathEvalCase cases[] = {
        {"'$a'", "{a: 1}", "{r: 1}"},
        {"'$a'", "{}", "{}"},
        {"'$a.b'", "{a: 5}", "{}"},
        {"'$a.b'", "{a: [{b: 1}, 7, {b: [2]}, {}]}", "{r: [1, [2]]}"},
        {"'$a.b'", "{a: [[{b: 1}]]}", "{r: []}"},
        {"'$a.b'", "{a: []}", "{r: []}"},
        {"'$a.b'", "{a: [{b: 1}, {c: 2}, 5, {b: [3, 4]}]}", "{r: [1, [3, 4]]}"},
        {"'$$ROOT'", "{a: 1}", "{r: {a: 1}}"},
        {"'$$CURRENT.a'", "{a: 2}", "{r: 2}"},
        {"'$$ROOT.a.b'", "{a: {b: 3}}", "{r: 3}"},
    };
    for (const FieldPathEvalCase& c : cases) {
        const Value result = evaluateBothWays(c.operand, c.document);
        // Adding the result under r lets a missing value show up as {}, which is distinct from {r:
        // null} and {r: []}.
        BSONObjBuilder builder;
        result.addToBsonObj(builder, "r");
        EXPECT_EQ(builder.obj().toString(), fromjson(c.expected).toString()) << c.operand << " on " << c.document;
    }
}

struct ParseErrorCase {
    const char* operand;
    int code;
};

TEST_F(ExpressionFixture, ParseErrorsTable) {
    // Names are case-sensitive, so '$$Root' and $LET are unknown. In the $let row with a and b,
    // the initializer of b cannot see a, because initializers are parsed in the enclosing scope;
    // that gives 17276 although a is defined beside it.
    const ParseErrorCase cases[] = {
        {"'$'", 16872},
        {"'$$'", 16869},
        {"'$$x'", 17276},
        {"'$$Root'", 17276},
        {"'$$1a'", 16870},
        {"'$a..b'", 15998},
        {"{$nosuch: 1}", 15999},
        {"{$LET: 1}", 15999},
        {"{$coerceToBool: [1]}", 15999},
        {"{$literal: 1, $const: 2}", 15983},
        {"{$literal: 1, b: 2}", 15990},
        {"{'a.b': {$literal: 1}}", 16405},
        {"{$let: 1}", 16874},
        {"{$let: {vars: {}, in: 1, x: 2}}", 16875},
        {"{$let: {in: 1}}", 16876},
        {"{$let: {vars: {}}}", 16877},
        {"{$let: {vars: 1, in: 1}}", 10065},
        {"{$let: {vars: {ROOT: 1}, in: 1}}", 16867},
        {"{$let: {vars: {a_B9: 1, 'b-c': 2}, in: 1}}", 16868},
        {"{$let: {vars: {a: 1, b: '$$a'}, in: '$$b'}}", 17276},
        {"{$map: 1}", 16878},
        {"{$map: {input: [], as: 'x', in: 1, extra: 1}}", 16879},
        {"{$map: {as: 'x', in: 1}}", 16880},
        {"{$map: {input: [], in: 1}}", 16881},
        {"{$map: {input: [], as: 'x'}}", 16882},
        {"{$map: {input: [], as: 1, in: 1}}", 16866},
        {"{$meta: 1}", 17307},
        {"{$meta: 'score'}", 17308},
    };
    // The lambda delays the parse, so that the assertion is thrown inside codeOf.
    for (const ParseErrorCase& c : cases)
        EXPECT_EQ(codeOf([&] { parse(c.operand); }), c.code) << c.operand;
    EXPECT_EQ(messageOf([&] { parse("{$nosuch: 1}"); }), "invalid operator '$nosuch'");
    EXPECT_EQ(messageOf([&] { parse("{$map: {input: [], as: 'x', in: 1, extra: 1}}"); }),
              "Unrecognized parameter to $map: extra");
    // a_B9 passes first, which shows that underscores, capitals and digits are accepted after the
    // first letter; the message names 'b-c' and its bad character.
    EXPECT_EQ(messageOf([&] { parse("{$let: {vars: {a_B9: 1, 'b-c': 2}, in: 1}}"); }),
              "'b-c' contains an invalid character for a variable name: '-'");
}

TEST_F(ExpressionFixture, TopLevelObjectsRefuseOperators) {
    ObjectParseContext top(ObjectParseContext::kDocumentOk | ObjectParseContext::kTopLevel |
                           ObjectParseContext::kInclusionOk);
    // This object is a valid operand elsewhere, but as a top-level object it is refused with
    // 16404. An operator behind an ordinary field gets 15983, the same code as two operators side
    // by side.
    EXPECT_EQ(codeOf([&] { Expression::parseObject(fromjson("{$literal: 1}"), &top, _vps); }), 16404);
    EXPECT_EQ(codeOf([&] { Expression::parseObject(fromjson("{a: 1, $literal: 1}"), &top, _vps); }), 15983);
}

TEST_F(ExpressionFixture, ConstantsStayLiteral) {
    // The document has a field a, so a result of 1 would mean that the string had been read as a
    // field path.
    EXPECT_EQ(evaluateBothWays("{$literal: '$a'}", "{a: 1}").getString(), "$a");
    // $literal and $const are two spellings of one operator; the serialized form uses $const.
    EXPECT_EQ(serialized(parse("{$literal: '$a'}")), "{ $const: \"$a\" }");
    EXPECT_EQ(evaluateBothWays("{$const: {$add: 1}}", "{}").toString(), "{$add: 1}");
    EXPECT_EQ(evaluateBothWays("'text'", "{}").getString(), "text");
    EXPECT_EQ(evaluateBothWays("''", "{}").getString(), "");
    // Elements of an array operand are not parsed as expressions: '$a' stays a string although a
    // is 5.
    EXPECT_EQ(evaluateBothWays("[1, '$a']", "{a: 5}").toString(), "[1, \"$a\"]");
}

TEST_F(ExpressionFixture, LetBindsVariablesAndMaySetCurrent) {
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {x: 2, y: '$a'}, in: '$$y'}}", "{a: 3}").getInt(), 3);
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {x: 2, y: '$a'}, in: '$$x'}}", "{a: 3}").getInt(), 2);
    // A variable given twice keeps its last value.
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {x: 1, x: 2}, in: '$$x'}}", "{}").getInt(), 2);
    // The inner x is initialized from the outer x, which works only because the initializer is
    // resolved before the new x comes into scope.
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {x: 1}, in: {$let: {vars: {x: '$$x'}, in: '$$x'}}}}", "{}").getInt(),
              1);
    // '$x' is short for '$$CURRENT.x', so binding CURRENT to the sub document makes it read sub.x,
    // which is 7.
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {CURRENT: '$$ROOT.sub'}, in: '$x'}}", "{sub: {x: 7}}").getInt(), 7);
    // A path through a variable follows the same array rule as one through the document: {b: 2}
    // has no a and drops out.
    EXPECT_EQ(evaluateBothWays("{$let: {vars: {x: [{a: 1}, {b: 2}, {a: 3}]}, in: '$$x.a'}}", "{}").toString(),
              "[1, 3]");
    EXPECT_TRUE(evaluateBothWays("{$let: {vars: {x: 5}, in: '$$x.a'}}", "{}").missing());
    EXPECT_EQ(serialized(parse("{$let: {vars: {x: '$a'}, in: '$$x'}}")),
              "{ $let: { vars: { x: \"$a\" }, in: \"$$x\" } }");
}

TEST_F(ExpressionFixture, LetWithoutVariablesOptimizesToItsBody) {
    const ExpressionHandle optimized = parse("{$let: {vars: {}, in: '$x'}}")->optimize();
    // The type of the node is checked as well, to show that the $let itself is gone and not merely
    // evaluated to the same value.
    EXPECT_NE(dynamic_cast<ExpressionFieldPath*>(optimized.get()), nullptr);
    EXPECT_EQ(serialized(optimized), "\"$x\"");
}

TEST_F(ExpressionFixture, MapAppliesItsBodyToEachElement) {
    // A body that yields missing contributes null, so the output keeps one element for each input
    // element.
    EXPECT_EQ(evaluateBothWays("{$map: {input: [1, 2], as: 'v', in: '$$v.missing'}}", "{}").toString(),
              "[null, null]");
    EXPECT_EQ(evaluateBothWays("{$map: {input: '$l', as: 'v', in: '$k'}}", "{l: [1, 2], k: 0}").toString(), "[0, 0]");
    EXPECT_EQ(evaluateBothWays("{$map: {input: '$l', as: 'v', in: '$$v.a'}}", "{l: [{a: 1}, {a: [2]}]}").toString(),
              "[1, [2]]");
    // Missing and null input both give null, while an empty array gives an empty array.
    EXPECT_EQ(evaluateBothWays("{$map: {input: '$none', as: 'v', in: 1}}", "{}").getType(), Null);
    EXPECT_EQ(evaluateBothWays("{$map: {input: null, as: 'v', in: 1}}", "{}").getType(), Null);
    EXPECT_EQ(evaluateBothWays("{$map: {input: [], as: 'v', in: 1}}", "{}").toString(), "[]");
    // The parse stands outside messageOf: input of the wrong type is accepted there and refused
    // only on evaluation, even when it is a constant.
    const ExpressionHandle badInput = parse("{$map: {input: 'abc', as: 'v', in: 1}}");
    EXPECT_EQ(messageOf([&] { evaluate(badInput, "{}"); }), "input to $map must be an Array not String");
    EXPECT_EQ(serialized(parse("{$map: {input: '$l', as: 'v', in: '$$v'}}")),
              "{ $map: { input: \"$l\", as: \"v\", in: \"$$v\" } }");
}

TEST_F(ExpressionFixture, MetaReadsTheTextScore) {
    const ExpressionHandle meta = parse("{$meta: 'textScore'}");
    EXPECT_TRUE(evaluate(meta, "{}").missing());
    // The score is document metadata, so the document is built with fromBsonWithMetadata. No slots
    // are needed, since $meta binds no variable.
    Variables vars(0, Document::fromBsonWithMetadata(fromjson("{a: 1, $textScore: 1.5}")));
    EXPECT_EQ(meta->evaluateInternal(&vars).getDouble(), 1.5);
    DependencyTracker deps;
    meta->addDependencies(&deps);
    EXPECT_TRUE(deps.needsTextScore);
}

TEST_F(ExpressionFixture, DependenciesOfFieldPaths) {
    DependencyTracker deps;
    // x is a variable, so '$$x.c' adds no path of its own; its initializer already asks for all of
    // a.b. '$$ROOT.e' counts as the plain field e.
    parse("{$let: {vars: {x: '$a.b', y: '$d', z: '$$ROOT.e'}, in: '$$x.c'}}")->addDependencies(&deps);
    EXPECT_EQ(deps.fields, (std::set<std::string>{"a.b", "d", "e"}));
    EXPECT_FALSE(deps.needsWholeDocument);
    // The same tracker is used again, as dependencies accumulate; $$ROOT without a field asks for
    // the whole document.
    parse("'$$ROOT'")->addDependencies(&deps);
    EXPECT_TRUE(deps.needsWholeDocument);
}

TEST_F(ExpressionFixture, FieldPathsSerializeAsWritten) {
    // The CURRENT prefix is dropped when a field follows it, but stays when it stands alone; ROOT
    // is kept in both positions.
    EXPECT_EQ(serialized(parse("'$$CURRENT.a'")), "\"$a\"");
    EXPECT_EQ(serialized(parse("'$$CURRENT'")), "\"$$CURRENT\"");
    EXPECT_EQ(serialized(parse("'$$ROOT.a'")), "\"$$ROOT.a\"");
    EXPECT_EQ(serialized(ExpressionFieldPath::create("x.y")), "\"$x.y\"");
}

TEST_F(ExpressionFixture, CoerceToBoolWrapsItsOperand) {
    const ExpressionHandle wrapped = ExpressionCoerceToBool::create(parse("'$a'"));
    EXPECT_FALSE(evaluate(wrapped, "{}").getBool());
    EXPECT_TRUE(evaluate(wrapped, "{a: 'x'}").getBool());
    // $coerceToBool is refused by the parser with 15999, so the ordinary form is a one-operand
    // $and, which has the same boolean result. The explain form shows the operator's own name.
    EXPECT_EQ(serialized(wrapped), "{ $and: [ \"$a\" ] }");
    EXPECT_EQ(serialized(wrapped, true), "{ $coerceToBool: [ \"$a\" ] }");
    // Coercing a value that is already boolean changes nothing, so optimize() hands back the inner
    // node itself; the pointers are compared to prove it.
    const ExpressionHandle twice = ExpressionCoerceToBool::create(wrapped)->optimize();
    EXPECT_EQ(twice.get(), wrapped.get());
}

TEST(ExpressionRegistryTest, DuplicateRegistrationIsRefused) {
    // This test has no fixture to run the initializers, and $let must already be registered for
    // the calls below to be duplicates.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    EXPECT_EQ(codeOf([] { Expression::registerExpression("$let", ExpressionLet::parse, "here.cpp", 7); }), 17064);
    EXPECT_EQ(messageOf([] { Expression::registerExpression("$let", ExpressionLet::parse, "here.cpp", 7); }),
              "Duplicate expression ($let) detected at here.cpp:7");
}

TEST(VariablesTest, IdsSlotsAndRoot) {
    VariablesIdGenerator generator;
    VariablesParseState outer(&generator);
    const auto x = outer.defineVariable("x");
    // The inner scope copies the outer one but shares its generator, so ids stay unique across
    // scopes: x gets 0 and y gets 1.
    VariablesParseState inner(outer);
    const auto y = inner.defineVariable("y");
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 1u);
    EXPECT_EQ(generator.getIdCount(), 2u);
    EXPECT_EQ(inner.getVariable("x"), x);
    // A name defined in the inner scope does not leak into the outer one.
    EXPECT_EQ(codeOf([&] { outer.getVariable("y"); }), 17276);
    // CURRENT has not been defined here, so it resolves to the root document.
    EXPECT_EQ(outer.getVariable("CURRENT"), Variables::kRootId);
    EXPECT_EQ(codeOf([&] { outer.defineVariable("ROOT"); }), 17275);

    // Two slots match the two ids handed out above.
    Variables vars(2, Document(fromjson("{a: 1}")));
    EXPECT_EQ(vars.getValue(Variables::kRootId).toString(), "{a: 1}");
    // The root is not an ordinary slot and cannot be replaced through setValue.
    EXPECT_EQ(codeOf([&] { vars.setValue(Variables::kRootId, Value(1)); }), 17199);
    vars.setValue(y, Value(Document(fromjson("{b: 2}"))));
    EXPECT_EQ(vars.getDocument(y).toString(), "{b: 2}");
    // Slot x was never set, and reading it as a document gives an empty one.
    EXPECT_TRUE(vars.getDocument(x).empty());
    vars.clearRoot();
    EXPECT_TRUE(vars.getRoot().empty());
}

TEST(ExpressionTest, StripFieldPrefix) {
    EXPECT_EQ(Expression::stripFieldPrefix("$a.b"), "a.b");
    EXPECT_EQ(codeOf([] { Expression::stripFieldPrefix("a.b"); }), 15982);
    // The length is passed explicitly, because a string built from the literal alone would end at
    // the zero byte and lose the b.
    EXPECT_EQ(messageOf([] { Expression::stripFieldPrefix(std::string("$a\0b", 4)); }),
              "field path must not contain embedded null characters2,");
}

}  // namespace
}  // namespace telvo
