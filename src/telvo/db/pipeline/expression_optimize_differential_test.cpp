// An optimized expression gives every document what the expression as
// written gives it: the same value, of the same type and, for a double, with
// the same bits, or a failure with the same code. Random trees of the
// operators whose constants the optimizer folds and whose nested nodes it
// takes in ($add, $multiply, $and, $or, $setUnion, $setIntersection, and
// $concat beside them) over constants and field paths of mixed types (ints,
// longs, doubles such as 1e16, -0 and NaN, strings, dates, arrays, null),
// each evaluated on random documents, from a fixed seed;
// TELVO_DIFFERENTIAL_CASES sets a longer run. A disagreement is printed as
// the smallest expression and document that still show it.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/expression_test_support.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// An expression tree: an operator over operands, or a leaf whose element
// "v" holds a constant or a field path ("$a").
struct Node {
    std::string op;
    std::vector<Node> operands;
    BSONObj leaf;
};

void appendNode(BSONObjBuilder& builder, StringData name, const Node& node) {
    if (node.op.empty()) {
        builder.appendAs(node.leaf.firstElement(), name);
        return;
    }
    BSONArrayBuilder operands;
    for (const Node& operand : node.operands) {
        BSONObjBuilder one;
        appendNode(one, "v", operand);
        operands.append(one.obj().firstElement());
    }
    BSONObjBuilder call;
    call.appendArray(node.op, operands.arr());
    builder.append(name, call.obj());
}

// {e: <the expression>}.
BSONObj specOf(const Node& node) {
    BSONObjBuilder builder;
    appendNode(builder, "e", node);
    return builder.obj();
}

// What one road gave one document.
struct Outcome {
    bool failed = false;
    int code = 0;
    BSONObj value;  // {r: <value>}, empty for the missing value

    bool operator==(const Outcome& other) const {
        return failed == other.failed && (failed ? code == other.code : value.binaryEqual(other.value));
    }
};

std::string describe(const Outcome& outcome) {
    if (outcome.failed)
        return "error " + std::to_string(outcome.code);
    const BSONElement result = outcome.value.firstElement();
    if (result.eoo())
        return "missing";
    std::string text = result.toString(false) + " (" + typeName(result.type()) + ")";
    if (result.type() == NumberDouble) {
        char digits[32];
        std::snprintf(digits, sizeof(digits), "%.17g", result.numberDouble());
        text += " " + std::string(digits);
    }
    return text;
}

class ExpressionOptimizeDifferentialTest : public ExpressionTestBase {
protected:
    // The outcome of the expression, optimized or as written, for each document.
    std::vector<Outcome> outcomes(const Node& node, const std::vector<BSONObj>& documents, bool optimized) {
        VariablesIdGenerator idGenerator;
        VariablesParseState vps(&idGenerator);
        const BSONObj spec = specOf(node);
        ExpressionHandle expression = parseOperand(spec.firstElement(), vps);
        std::vector<Outcome> results(documents.size());
        try {
            if (optimized)
                expression = expression->optimize();
        } catch (const DBException& e) {
            for (Outcome& result : results)
                result = Outcome{true, e.getCode(), BSONObj()};
            return results;
        }
        for (std::size_t i = 0; i < documents.size(); ++i) {
            try {
                Variables vars(idGenerator.getIdCount(), Document(documents[i]));
                BSONObjBuilder value;
                expression->evaluateInternal(&vars).addToBsonObj(value, "r");
                results[i].value = value.obj();
            } catch (const DBException& e) {
                results[i] = Outcome{true, e.getCode(), BSONObj()};
            }
        }
        return results;
    }

    bool disagrees(const Node& node, const BSONObj& document) {
        const std::vector<BSONObj> documents{document};
        return !(outcomes(node, documents, false)[0] == outcomes(node, documents, true)[0]);
    }

    // The trees one step smaller: an operator replaced by one of its
    // operands, an operand left out, or an operand made smaller.
    static std::vector<Node> smallerTrees(const Node& node) {
        std::vector<Node> smaller;
        for (std::size_t i = 0; i < node.operands.size(); ++i)
            smaller.push_back(node.operands[i]);
        for (std::size_t i = 0; i < node.operands.size(); ++i) {
            Node without = node;
            without.operands.erase(without.operands.begin() + static_cast<std::ptrdiff_t>(i));
            smaller.push_back(without);
        }
        for (std::size_t i = 0; i < node.operands.size(); ++i) {
            for (Node operand : smallerTrees(node.operands[i])) {
                Node changed = node;
                changed.operands[i] = std::move(operand);
                smaller.push_back(changed);
            }
        }
        return smaller;
    }

    // Shrinks the tree and the document while they still disagree.
    void shrink(Node* node, BSONObj* document) {
        for (bool shrunk = true; shrunk;) {
            shrunk = false;
            for (const Node& smaller : smallerTrees(*node)) {
                if (disagrees(smaller, *document)) {
                    *node = smaller;
                    shrunk = true;
                    break;
                }
            }
            if (shrunk)
                continue;
            for (BSONObjIterator it(*document); it.hasMore();) {
                const StringData dropped = it.next().fieldNameSlice();
                BSONObjBuilder fewer;
                for (BSONObjIterator keep(*document); keep.hasMore();) {
                    const BSONElement field = keep.next();
                    if (field.fieldNameSlice() != dropped)
                        fewer.append(field);
                }
                const BSONObj candidate = fewer.obj();
                if (disagrees(*node, candidate)) {
                    *document = candidate;
                    shrunk = true;
                    break;
                }
            }
        }
    }
};

// The values constants and fields take: numbers of every width, with
// doubles that round when added in another order, strings that make the
// arithmetic fail, dates, arrays for the set operators, null and booleans.
BSONObj valuePool() {
    BSONArrayBuilder pool;
    for (int n : {0, 1, -1, 2, 3, 2147483647, -2147483647 - 1})
        pool.append(n);
    for (long long n : {1LL, 9007199254740993LL, 4611686018427387904LL, std::numeric_limits<long long>::max(),
                        std::numeric_limits<long long>::min()})
        pool.append(n);
    for (double n : {1e16, -1e16, 1.0, 0.5, 0.1, 3.0, -0.0, 1e308, std::numeric_limits<double>::quiet_NaN()})
        pool.append(n);
    for (const char* text : {"x", "", "ab"})
        pool.append(text);
    pool.appendNull();
    pool.append(true);
    pool.append(false);
    pool.appendDate(Date_t(0));
    pool.appendDate(Date_t(1000));
    for (const char* array : {"[1, 2]", "[1.0]", "[]", "[2, 3.0, 'x']"})
        pool.append(fromjson(std::string("{v: ") + array + "}").firstElement());
    return pool.arr();
}

const char* const kFields[] = {"a", "b", "c", "d"};
const char* const kOperators[] = {"$add", "$multiply", "$and", "$or", "$concat", "$setUnion", "$setIntersection"};

class Generator {
public:
    explicit Generator(unsigned seed) : _random(seed), _pool(valuePool()) {
        for (BSONObjIterator it(_pool); it.hasMore();)
            _values.push_back(it.next());
    }

    int integer(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(_random);
    }
    bool chance(double p) {
        return std::uniform_real_distribution<double>(0, 1)(_random) < p;
    }

    BSONElement value() {
        return _values[integer(0, static_cast<int>(_values.size()) - 1)];
    }

    // An operator node at the root, nested nodes (often of their parent's
    // operator) and leaves below it, three levels at most.
    Node tree(int depth = 0, const std::string& parentOp = std::string()) {
        Node node;
        if (depth >= 3 || (depth > 0 && chance(0.4))) {
            BSONObjBuilder leaf;
            if (chance(0.5))
                leaf.append("v", std::string("$") + kFields[integer(0, 3)]);
            else
                leaf.appendAs(value(), "v");
            node.leaf = leaf.obj();
            return node;
        }
        node.op = !parentOp.empty() && chance(0.4) ? parentOp : kOperators[integer(0, 6)];
        const int count = integer(0, 4);
        for (int i = 0; i < count; ++i)
            node.operands.push_back(tree(depth + 1, node.op));
        return node;
    }

    BSONObj document() {
        BSONObjBuilder doc;
        for (const char* field : kFields) {
            if (chance(0.8))
                doc.appendAs(value(), field);
        }
        return doc.obj();
    }

private:
    std::mt19937 _random;
    BSONObj _pool;
    std::vector<BSONElement> _values;
};

TEST_F(ExpressionOptimizeDifferentialTest, OptimizedExpressionsGiveWhatTheWrittenOnesGive) {
    const int cases = unittest::differentialCases(3000);
    Generator gen(20261217);
    int disagreements = 0;
    int failures = 0;
    for (int c = 0; c < cases && disagreements < 3; ++c) {
        Node node = gen.tree();
        std::vector<BSONObj> documents;
        for (int i = 0; i < 4; ++i)
            documents.push_back(gen.document());
        const std::vector<Outcome> written = outcomes(node, documents, false);
        const std::vector<Outcome> optimized = outcomes(node, documents, true);
        for (std::size_t i = 0; i < documents.size(); ++i) {
            failures += written[i].failed;
            if (written[i] == optimized[i])
                continue;
            ++disagreements;
            BSONObj document = documents[i];
            shrink(&node, &document);
            const std::vector<BSONObj> shrunk{document};
            ADD_FAILURE() << "expression " << specOf(node).firstElement().toString(false) << " on " << document.toString()
                          << ":\n  as written: " << describe(outcomes(node, shrunk, false)[0])
                          << "\n  optimized:  " << describe(outcomes(node, shrunk, true)[0]);
            break;
        }
    }
    // The run holds values and failures both.
    if (disagreements == 0) {
        EXPECT_GT(failures, cases / 2) << "of " << 4 * cases;
        EXPECT_LT(failures, cases * 3) << "of " << 4 * cases;
    }
}

}  // namespace
}  // namespace telvo
