/*
 * Evaluates the set operators, the two tests over array elements, and $size. The operators
 * evaluate their operands, check that they are arrays, and, where membership matters, gather
 * elements into sets so that duplicates collapse. Null handling is not uniform: intersection,
 * union and difference answer null for a nullish operand, while the others raise their type error.
 * $setIsSubset also has a specialized node, which optimize() substitutes when the second operand
 * is a constant array, so that its set is built once instead of on each evaluation.
 */
#include "telvo/db/pipeline/expression_nary.h"

#include <set>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Two values count as the same member when Value::compare gives 0, since then neither is less than
// the other.
struct ValueLess {
    bool operator()(const Value& lhs, const Value& rhs) const {
        return Value::compare(lhs, rhs) < 0;
    }
};

// Callers must have established that the value is an array; each one here checks the type first.
ValueSet valueSetOf(const Value& array) {
    return ValueSet(array.getArray().begin(), array.getArray().end());
}

// Members come out in the set's iteration order, not in the order of the input arrays.
Value arrayOfValueSet(const ValueSet& set) {
    std::vector<Value> members(set.begin(), set.end());
    return Value::adoptArray(members);
}

// An empty array is a subset of any set, since the loop never runs. Repeats do no harm: [1, 1]
// against {1} is true.
bool isSubsetOfValueSet(const Value& array, const ValueSet& set) {
    for (const Value& element : array.getArray()) {
        if (set.count(element) == 0)
            return false;
    }
    return true;
}

const char* const kSetIsSubsetFirst = "both operands of $setIsSubset must be arrays. First argument is of type: ";
const char* const kSetIsSubsetSecond = "both operands of $setIsSubset must be arrays. Second argument is of type: ";

}  // namespace

// Evaluation only compares from the second operand on, so a single operand would be equal to
// nothing but itself and give true.
void ExpressionSetEquals::validateArguments(const ExpressionVector& args) const {
    uassert(17045, "$setEquals needs at least two arguments had: " + std::to_string(args.size()), args.size() >= 2);
}

// The first operand becomes the reference and each later one is compared with it: [1, 2] and [2,
// 1, 1] both reduce to {1, 2} and are equal. The first mismatch returns at once, so operands after
// it are neither evaluated nor type checked.
Value ExpressionSetEquals::evaluateInternal(Variables* vars) const {
    std::set<Value, ValueLess> reference;
    for (std::size_t i = 0; i < _operands.size(); ++i) {
        const Value value = _operands[i]->evaluateInternal(vars);
        uassert(17044,
                std::string("All operands of $setEquals must be arrays. One argument is of type: ") +
                    typeName(value.getType()),
                value.getType() == Array);
        if (i == 0) {
            reference.insert(value.getArray().begin(), value.getArray().end());
            continue;
        }
        const std::set<Value, ValueLess> current(value.getArray().begin(), value.getArray().end());
        // The size test must come first, because std::equal reads as many reference elements as
        // current has. Both sets share one ordering, so comparing position by position is enough.
        if (current.size() != reference.size() || !std::equal(current.begin(), current.end(), reference.begin()))
            return Value(false);
    }
    return Value(true);
}

// The running set holds the members common to the operands read so far. With no operands the
// result is an empty array.
Value ExpressionSetIntersection::evaluateInternal(Variables* vars) const {
    ValueSet running;
    for (std::size_t i = 0; i < _operands.size(); ++i) {
        const Value value = _operands[i]->evaluateInternal(vars);
        if (value.nullish())
            return Value(Null);
        // Must follow the nullish test, or null would raise 17047 instead of giving null.
        uassert(17047,
                std::string("All operands of $setIntersection must be arrays. One argument is of type: ") +
                    typeName(value.getType()),
                value.getType() == Array);
        if (i == 0) {
            running = valueSetOf(value);
        } else {
            // Intersection is symmetric, so the sets may be swapped to loop over the smaller one
            // and look up in the larger. The surviving elements are therefore those of the smaller
            // set.
            ValueSet other = valueSetOf(value);
            if (other.size() < running.size())
                running.swap(other);
            for (auto it = running.begin(); it != running.end();) {
                // erase() returns the next position; advancing the erased iterator would be
                // invalid.
                if (other.count(*it) == 0)
                    it = running.erase(it);
                else
                    ++it;
            }
        }
        // Nothing can rejoin an empty intersection, so later operands are not evaluated: [1], [2],
        // null gives [] rather than null.
        if (running.empty())
            break;
    }
    return arrayOfValueSet(running);
}

// Operands are handled strictly in order, so whichever comes first decides: a null before a number
// gives null, and a number before a null raises 17043.
Value ExpressionSetUnion::evaluateInternal(Variables* vars) const {
    ValueSet unionSet;
    for (const ExpressionHandle& operand : _operands) {
        const Value value = operand->evaluateInternal(vars);
        if (value.nullish())
            return Value(Null);
        uassert(17043,
                std::string("All operands of $setUnion must be arrays. One argument is of type: ") +
                    typeName(value.getType()),
                value.getType() == Array);
        unionSet.insert(value.getArray().begin(), value.getArray().end());
    }
    return arrayOfValueSet(unionSet);
}

Value ExpressionSetDifference::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    // Tested before either type check, so null on one side wins over a non-array on the other.
    if (lhs.nullish() || rhs.nullish())
        return Value(Null);
    uassert(17048,
            std::string("both operands of $setDifference must be arrays. First argument is of type: ") +
                typeName(lhs.getType()),
            lhs.getType() == Array);
    uassert(17049,
            std::string("both operands of $setDifference must be arrays. Second argument is of type: ") +
                typeName(rhs.getType()),
            rhs.getType() == Array);
    // Starts as the right-hand set and also gains each element emitted, so one insert both
    // excludes and removes duplicates. The left order is kept: [3, 1, 3, 2] minus [2] gives [3,
    // 1].
    ValueSet seen = valueSetOf(rhs);
    std::vector<Value> difference;
    for (const Value& element : lhs.getArray()) {
        if (seen.insert(element).second)
            difference.push_back(element);
    }
    return Value::adoptArray(difference);
}

class ExpressionSetIsSubset::Optimized final : public ExpressionSetIsSubset {
public:
    // _operands is inherited, so it is assigned in the body; an initializer list can only name a
    // class's own members and bases.
    Optimized(ValueSet cachedRhsSet, const ExpressionVector& operands) : _cachedRhsSet(std::move(cachedRhsSet)) {
        _operands = operands;
    }
    // The second operand is not evaluated or checked here, because optimize() creates this node
    // only for a constant array. A non-array first operand raises 17310, where the general node
    // raises 17046.
    Value evaluateInternal(Variables* vars) const override {
        const Value lhs = _operands[0]->evaluateInternal(vars);
        uassert(17310, kSetIsSubsetFirst + std::string(typeName(lhs.getType())), lhs.getType() == Array);
        return Value(isSubsetOfValueSet(lhs, _cachedRhsSet));
    }

private:
    const ValueSet _cachedRhsSet;
};

// Both operands are evaluated before either is checked, and the right-hand set is rebuilt on each
// call.
Value ExpressionSetIsSubset::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    uassert(17046, kSetIsSubsetFirst + std::string(typeName(lhs.getType())), lhs.getType() == Array);
    uassert(17042, kSetIsSubsetSecond + std::string(typeName(rhs.getType())), rhs.getType() == Array);
    return Value(isSubsetOfValueSet(lhs, valueSetOf(rhs)));
}

ExpressionHandle ExpressionSetIsSubset::optimize() {
    ExpressionHandle generic = ExpressionNary::optimize();
    // A different node means the generic step has already replaced this one, leaving nothing to
    // specialize.
    if (generic.get() != this)
        return generic;
    // Read after the generic step, so that an operand it turned into a constant is recognized.
    const auto* constant = dynamic_cast<const ExpressionConstant*>(_operands[1].get());
    // Both operands constant and still a node: their fold failed, and
    // evaluation raises that failure.
    if (!constant || dynamic_cast<const ExpressionConstant*>(_operands[0].get()))
        return generic;
    const Value rhs = constant->getValue();
    // A second operand that is no array is refused by evaluation (17042),
    // and only where the node is reached.
    if (rhs.getType() != Array)
        return generic;
    return new Optimized(valueSetOf(rhs), _operands);
}

// Stops at the first false element. An empty array gives true.
Value ExpressionAllElementsTrue::evaluateInternal(Variables* vars) const {
    const Value value = _operands[0]->evaluateInternal(vars);
    uassert(17040,
            std::string(getOpName()) + "'s argument must be an array, but is " + typeName(value.getType()),
            value.getType() == Array);
    for (const Value& element : value.getArray()) {
        if (!element.coerceToBool())
            return Value(false);
    }
    return Value(true);
}

// Stops at the first true element. An empty array gives false.
Value ExpressionAnyElementTrue::evaluateInternal(Variables* vars) const {
    const Value value = _operands[0]->evaluateInternal(vars);
    uassert(17041,
            std::string(getOpName()) + "'s argument must be an array, but is " + typeName(value.getType()),
            value.getType() == Array);
    for (const Value& element : value.getArray()) {
        if (element.coerceToBool())
            return Value(true);
    }
    return Value(false);
}

// Counts elements without removing duplicates, so [1, 1] has size 2. Null is an error here, not a
// null result.
Value ExpressionSize::evaluateInternal(Variables* vars) const {
    const Value value = _operands[0]->evaluateInternal(vars);
    uassert(17124, std::string("The argument to $size must be an Array, but was of type: ") + typeName(value.getType()),
            value.getType() == Array);
    return Value::createIntOrLong(static_cast<long long>(value.getArrayLength()));
}

// Only the general $setIsSubset is registered; its specialized form is reached through optimize()
// alone.
TELVO_REGISTER_EXPRESSION(458, "$allElementsTrue", ExpressionAllElementsTrue::parse)
TELVO_REGISTER_EXPRESSION(554, "$anyElementTrue", ExpressionAnyElementTrue::parse)
TELVO_REGISTER_EXPRESSION(1940, "$setDifference", ExpressionSetDifference::parse)
TELVO_REGISTER_EXPRESSION(1977, "$setEquals", ExpressionSetEquals::parse)
TELVO_REGISTER_EXPRESSION(2028, "$setIntersection", ExpressionSetIntersection::parse)
TELVO_REGISTER_EXPRESSION(2111, "$setIsSubset", ExpressionSetIsSubset::parse)
TELVO_REGISTER_EXPRESSION(2136, "$setUnion", ExpressionSetUnion::parse)
TELVO_REGISTER_EXPRESSION(2152, "$size", ExpressionSize::parse)

}  // namespace telvo
