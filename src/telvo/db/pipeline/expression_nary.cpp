/*
 * Evaluates and simplifies the operators that work on a list of operands: arithmetic, booleans,
 * comparisons and conditionals. A node is parsed with its operands, optimized from the leaves up,
 * and then evaluated per document by pulling values from its operands in written order. That order
 * decides whether a null, an error or a short cut comes first, so the rewrites in the optimizing
 * half keep it. Constant folding runs the node's own evaluation over constants, so a change to an
 * evaluator also changes what is folded. The registrations at the end tie operator names to the
 * parsers at start-up.
 */
#include "telvo/db/pipeline/expression_nary.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// 64-bit two's-complement arithmetic that wraps around, done on unsigned
// words so that no signed overflow happens.
long long wrappingAdd(long long lhs, long long rhs) {
    // Unsigned addition is defined modulo 2^64, so 9223372036854775807 + 1 comes out as
    // -9223372036854775808.
    return static_cast<long long>(static_cast<unsigned long long>(lhs) + static_cast<unsigned long long>(rhs));
}
long long wrappingSubtract(long long lhs, long long rhs) {
    return static_cast<long long>(static_cast<unsigned long long>(lhs) - static_cast<unsigned long long>(rhs));
}
long long wrappingMultiply(long long lhs, long long rhs) {
    return static_cast<long long>(static_cast<unsigned long long>(lhs) * static_cast<unsigned long long>(rhs));
}

// The remainder of truncating division; -1 divides everything, so the
// smallest integer by -1 (whose quotient does not fit) gives 0.
template <typename Integer>
Integer truncatingRemainder(Integer dividend, Integer divisor) {
    if (divisor == -1)
        return 0;
    // The divisor must not be 0; ExpressionMod refuses that before it calls. The result takes the
    // sign of the dividend: -7 by 3 gives -1.
    return dividend % divisor;
}

// Integers up to this magnitude are exact as doubles.
constexpr long long kLargestExactDoubleInteger = 1LL << 53;

// $add and $multiply carry a double total, an integer total and the widest
// type met, all in the order of their operands. Leading constants that fold
// to `folded` may stand as one constant when it leaves all three as the
// constants left them: a null ends the evaluation there either way; a double
// makes the double total the result, and it is folded in the same order from
// the start; integers must not widen in the fold (ints whose total needs a
// long) and must stay exact as doubles, total and partial totals included.
// A date is never folded.
bool arithmeticFoldIsExact(const std::vector<Value>& leading, const Value& folded, bool product) {
    if (folded.nullish() || folded.getType() == NumberDouble)
        return true;
    if (folded.getType() != NumberInt && folded.getType() != NumberLong)
        return false;
    bool anyLong = false;
    // The running total starts at the identity of the operator, as the evaluators do: 1 for a
    // product, 0 for a sum.
    long long partial = product ? 1 : 0;
    for (const Value& value : leading) {
        if (value.getType() != NumberInt && value.getType() != NumberLong)
            return false;
        anyLong = anyLong || value.getType() == NumberLong;
        const long long operand = value.coerceToLong();
        const bool overflowed = product ? __builtin_mul_overflow(partial, operand, &partial)
                                        : __builtin_add_overflow(partial, operand, &partial);
        // 2^53 + 1 is the first integer a double cannot hold; it rounds to 2^53. A later double
        // operand would make the double total the answer, so a fold past this bound could change
        // the last digits. The bound is tested at each step because a partial total may pass it
        // and come back.
        if (overflowed || operand > kLargestExactDoubleInteger || operand < -kLargestExactDoubleInteger ||
            partial > kLargestExactDoubleInteger || partial < -kLargestExactDoubleInteger)
            return false;
    }
    // Ints 2147483647 and 1 fold to a long, so the types differ and the fold is refused. Otherwise
    // a following int -1 would give a long, where the written operands give the int 2147483647.
    return anyLong == (folded.getType() == NumberLong);
}

// The node's operands must all be constants at this moment, since no variable is set for them to
// read. The evaluation may throw, and both callers catch DBException.
Value evaluateNaryOverNothing(ExpressionNary* node) {
    Variables emptyVars;
    return node->evaluateInternal(&emptyVars);
}

bool isConstantExpression(const ExpressionHandle& expression) {
    return dynamic_cast<const ExpressionConstant*>(expression.get()) != nullptr;
}

}  // namespace

// The binary evaluators below index _operands without a bounds check, so a wrong count has to be
// refused before a node is evaluated.
void checkExpressionArity(const char* opName, std::size_t wanted, std::size_t given) {
    uassert(16020,
            std::string("Expression ") + opName + " takes exactly " + std::to_string(wanted) + " arguments. " +
                std::to_string(given) + " were passed in.",
            wanted == given);
}

// The framework

ExpressionHandle ExpressionNary::optimize() {
    // Operands come first, so constants rise through the tree: in {$add: [1, {$multiply: [2, 3]}]}
    // the inner node becomes 6 and then the outer one becomes 7.
    std::size_t constantCount = 0;
    for (ExpressionHandle& operand : _operands) {
        // optimize() may answer a different node, so the handle has to be stored back; dropping
        // the result would lose the rewrite.
        operand = operand->optimize();
        if (isConstantExpression(operand))
            ++constantCount;
    }
    // An empty operand list passes this test too and folds to the operator's value over nothing,
    // such as 0 for $add or true for $and.
    if (constantCount == _operands.size()) {
        // Constants that fail by themselves are left as written: the node
        // may sit in a branch no document takes ($cond), and where it is
        // reached its evaluation raises what the rewrite would have.
        try {
            return ExpressionConstant::create(evaluateNaryOverNothing(this));
        } catch (const DBException&) {
            // A new handle can be made from the raw pointer because the count lives in the node
            // itself.
            return this;
        }
    }
    // Other operators give each operand position its own meaning, so merging the first few would
    // change the result.
    if (isAssociativeAndCommutative())
        foldLeadingConstants();
    return this;
}

// Only the constants before the first non-constant operand are merged: [1, 2, "$a", 3] becomes [3,
// "$a", 3]. The last 3 stays where it is, because moving it across "$a" could change double
// rounding, or whether a null or an error is met first.
void ExpressionNary::foldLeadingConstants() {
    std::size_t leadingCount = 0;
    while (leadingCount < _operands.size() && isConstantExpression(_operands[leadingCount]))
        ++leadingCount;
    // A single constant has nothing to merge with.
    if (leadingCount < 2)
        return;

    std::vector<Value> leading;
    // The cast relies on the loop above, which has checked that each of these operands is a
    // constant.
    for (std::size_t i = 0; i < leadingCount; ++i)
        leading.push_back(static_cast<const ExpressionConstant*>(_operands[i].get())->getValue());
    // The copy holds its own handles, so the operands cut from the list below stay alive until
    // they are put back.
    const ExpressionVector written = _operands;
    // The node evaluates its own _operands, so the list is cut to the constants for one
    // evaluation. Until it is restored the node is not the expression that was written, and both
    // the failing and the normal path must put it back.
    _operands.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(leadingCount));
    Value folded;
    try {
        folded = evaluateNaryOverNothing(this);
    } catch (const DBException&) {
        // Left to fail where a document reaches them.
        _operands = written;
        return;
    }
    // Restored before the exactness test, so a refused fold leaves the node as written.
    _operands = written;
    if (!leadingConstantsFoldExactly(leading, folded))
        return;
    // Slot 0 is kept for the folded constant and the other leading ones go: with two constants,
    // [1, 2, "$a"] shrinks to [1, "$a"] and then becomes [3, "$a"].
    _operands.erase(_operands.begin() + 1, _operands.begin() + static_cast<std::ptrdiff_t>(leadingCount));
    _operands[0] = ExpressionConstant::create(folded);
}

// The projection path is not passed on: operands are inputs to a computation, not output fields
// lying under that path.
void ExpressionNary::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    for (const ExpressionHandle& operand : _operands)
        operand->addDependencies(deps);
}

// Operands are written as an array even when there is only one, in the order of _operands.
Value ExpressionNary::serialize(bool explain) const {
    std::vector<Value> operands;
    for (const ExpressionHandle& operand : _operands)
        operands.push_back(operand->serialize(explain));
    return Value((DocumentStream() << getOpName() << Value::adoptArray(operands)).done());
}

// Arithmetic

Value ExpressionAdd::evaluateInternal(Variables* vars) const {
    // The result type is known only after the last operand, so both totals are carried along. For
    // [1, 2, 0.5] the widest type ends as double and the double total 3.5 is the answer.
    BSONType resultType = NumberInt;
    long long longTotal = 0;
    double doubleTotal = 0;
    bool haveDate = false;
    for (const ExpressionHandle& operand : _operands) {
        const Value value = operand->evaluateInternal(vars);
        if (value.numeric()) {
            resultType = Value::getWidestNumeric(resultType, value.getType());
            doubleTotal += value.coerceToDouble();
            longTotal = wrappingAdd(longTotal, value.coerceToLong());
        } else if (value.getType() == Date) {
            uassert(16612, "only one Date allowed in an $add expression", !haveDate);
            haveDate = true;
            longTotal = wrappingAdd(longTotal, value.getDate());
            // The date enters both totals because a double operand may still follow and make the
            // double total count. It does not widen resultType; haveDate alone records it.
            doubleTotal += static_cast<double>(value.getDate());
        } else if (value.nullish()) {
            // The first null ends the evaluation, so what follows is neither evaluated nor
            // checked: [null, "x"] gives null, while ["x", null] fails with 16554.
            return Value(Null);
        } else {
            uassertFailed(16554, std::string("$add only supports numeric or date types, not ") +
                                     typeName(value.getType()));
        }
    }
    // Tested before the numeric types, since resultType describes only the numbers added to the
    // date. With a double among them the fraction is kept until the sum is complete: a date plus
    // 0.5 plus 0.5 moves by 1.
    if (haveDate) {
        if (resultType == NumberDouble)
            return Value::createDate(Value(doubleTotal).coerceToLong());
        return Value::createDate(longTotal);
    }
    if (resultType == NumberLong)
        return Value(longTotal);
    if (resultType == NumberDouble)
        return Value(doubleTotal);
    // Ints are summed in 64 bits, so 2147483647 + 1 gives the long 2147483648 instead of wrapping
    // at 32 bits.
    if (resultType == NumberInt)
        return Value::createIntOrLong(longTotal);
    massertFailed(16417, "$add resulted in a non-numeric type");
}

bool ExpressionAdd::leadingConstantsFoldExactly(const std::vector<Value>& leading, const Value& folded) const {
    return arithmeticFoldIsExact(leading, folded, false);
}

bool ExpressionMultiply::leadingConstantsFoldExactly(const std::vector<Value>& leading,
                                                     const Value& folded) const {
    return arithmeticFoldIsExact(leading, folded, true);
}

// Works like $add with two running products, but has no date case: a date fails with 16555. Ints
// 100000 and 100000 give the long 10000000000. A null stops the loop, so later operands are not
// evaluated.
Value ExpressionMultiply::evaluateInternal(Variables* vars) const {
    BSONType resultType = NumberInt;
    long long longProduct = 1;
    double doubleProduct = 1;
    for (const ExpressionHandle& operand : _operands) {
        const Value value = operand->evaluateInternal(vars);
        if (value.numeric()) {
            resultType = Value::getWidestNumeric(resultType, value.getType());
            doubleProduct *= value.coerceToDouble();
            longProduct = wrappingMultiply(longProduct, value.coerceToLong());
        } else if (value.nullish()) {
            return Value(Null);
        } else {
            uassertFailed(16555, std::string("$multiply only supports numeric types, not ") +
                                     typeName(value.getType()));
        }
    }
    if (resultType == NumberDouble)
        return Value(doubleProduct);
    if (resultType == NumberLong)
        return Value(longProduct);
    if (resultType == NumberInt)
        return Value::createIntOrLong(longProduct);
    massertFailed(16418, "$multiply resulted in a non-numeric type");
}

// Both operands are evaluated before either is looked at, so a failing right side raises its error
// even when the left is null.
Value ExpressionSubtract::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    const BSONType widest = Value::getWidestNumeric(lhs.getType(), rhs.getType());
    if (widest == NumberDouble)
        return Value(lhs.coerceToDouble() - rhs.coerceToDouble());
    if (widest == NumberLong)
        return Value(wrappingSubtract(lhs.coerceToLong(), rhs.coerceToLong()));
    if (widest == NumberInt)
        return Value::createIntOrLong(wrappingSubtract(lhs.coerceToLong(), rhs.coerceToLong()));
    // Null is handled before the date cases, so a date minus null is null and not error 16613.
    if (lhs.nullish() || rhs.nullish())
        return Value(Null);
    // A date on the left takes a date, giving a long difference, or a number, giving a date. A
    // number minus a date matches neither and ends in 16556.
    if (lhs.getType() == Date) {
        if (rhs.getType() == Date)
            return Value(wrappingSubtract(lhs.getDate(), rhs.getDate()));
        if (rhs.numeric())
            return Value::createDate(wrappingSubtract(lhs.getDate(), rhs.coerceToLong()));
        uassertFailed(16613, std::string("cant $subtract a ") + typeName(rhs.getType()) + " from a Date");
    }
    uassertFailed(16556, std::string("cant $subtract a") + typeName(rhs.getType()) + " from a " +
                             typeName(lhs.getType()));
}

// The quotient is a double even for integer operands: 7 by 2 gives 3.5 and 6 by 3 gives 2.0. The
// zero test is reached only when both sides are numbers, so null by 0 is null and not error 16608.
Value ExpressionDivide::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    if (lhs.numeric() && rhs.numeric()) {
        const double divisor = rhs.coerceToDouble();
        uassert(16608, "can't $divide by zero", divisor != 0);
        return Value(lhs.coerceToDouble() / divisor);
    }
    if (lhs.nullish() || rhs.nullish())
        return Value(Null);
    uassertFailed(16609, std::string("$divide only supports numeric types, not ") + typeName(lhs.getType()) +
                             " and " + typeName(rhs.getType()));
}

Value ExpressionMod::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    if (lhs.numeric() && rhs.numeric()) {
        // Zero is refused here for all three branches below; the integer ones would otherwise
        // divide by zero.
        const double divisor = rhs.coerceToDouble();
        uassert(16610, "can't $mod by 0", divisor != 0);
        bool wholeIntDivisor = true;
        // A whole double divisor keeps integer arithmetic: int 7 by 3.0 gives the int 1. By 2.5
        // the answer comes from fmod, and so it does by 1e10, which is whole but out of range. NaN
        // fails the range test and is never converted.
        if (rhs.getType() == NumberDouble) {
            // Whole when it survives a round trip through a 32-bit integer;
            // the range test keeps that conversion defined.
            wholeIntDivisor = divisor >= -2147483648.0 && divisor < 2147483648.0 &&
                static_cast<double>(static_cast<int>(divisor)) == divisor;
        }
        // A double dividend takes this branch whatever the divisor is: 7.5 by 2 gives 1.5.
        if (lhs.getType() == NumberDouble || !wholeIntDivisor)
            return Value(std::fmod(lhs.coerceToDouble(), divisor));
        if (lhs.getType() == NumberLong || rhs.getType() == NumberLong)
            return Value(truncatingRemainder(lhs.coerceToLong(), rhs.coerceToLong()));
        // Reached with an int dividend and a divisor that is an int or a whole double in int
        // range, so neither conversion loses anything.
        return Value(truncatingRemainder(lhs.coerceToInt(), rhs.coerceToInt()));
    }
    if (lhs.nullish() || rhs.nullish())
        return Value(Null);
    uassertFailed(16611, std::string("$mod only supports numeric types, not ") + typeName(lhs.getType()) +
                             " and " + typeName(rhs.getType()));
}

// Booleans

Value ExpressionAnd::evaluateInternal(Variables* vars) const {
    // Stops at the first false operand, so later ones are not evaluated and cannot fail. The
    // answer is a Bool and not the operand's value; no operands give true.
    for (const ExpressionHandle& operand : _operands) {
        if (!operand->evaluateInternal(vars).coerceToBool())
            return Value(false);
    }
    return Value(true);
}

// The mirror of $and: stops at the first true operand, and no operands give false.
Value ExpressionOr::evaluateInternal(Variables* vars) const {
    for (const ExpressionHandle& operand : _operands) {
        if (operand->evaluateInternal(vars).coerceToBool())
            return Value(true);
    }
    return Value(false);
}

namespace {

// Appends operands to kept in the order evaluation meets them, with the
// operands of a nested node of the same operator in its place (evaluating
// the nested node meets them there, and stops where they stop). Constants
// that decide nothing are left out; a deciding constant is kept and ends
// the list, since evaluation stops at it and never reaches what follows.
// Answers whether one was met.
bool appendBooleanOperands(const char* opName, const ExpressionNary::ExpressionVector& operands, bool decisive,
                           ExpressionNary::ExpressionVector* kept) {
    // With $and, ["$a", {$and: ["$b", false]}, "$c"] leaves "$a", "$b", false in kept and answers
    // true; "$c" is dropped because evaluation would have stopped before it.
    for (const ExpressionHandle& operand : operands) {
        if (const auto* constant = dynamic_cast<const ExpressionConstant*>(operand.get())) {
            if (constant->getValue().coerceToBool() != decisive)
                continue;
            kept->push_back(operand);
            return true;
        }
        const auto* nested = dynamic_cast<const ExpressionNary*>(operand.get());
        // Only the same operator is flattened. An $or inside an $and stops on the opposite truth
        // value, so its operands cannot join this list.
        if (nested && std::strcmp(nested->getOpName(), opName) == 0) {
            // A deciding constant inside the nested node decides the outer one too, so the outer
            // list ends with it.
            if (appendBooleanOperands(opName, nested->getOperands(), decisive, kept))
                return true;
            continue;
        }
        kept->push_back(operand);
    }
    return false;
}

// The step of "$and" (decisive false) and "$or" (decisive true) after the
// generic optimization. Operands keep the order in which they were written:
// one before a deciding constant may still fail, and its failure is the
// node's answer.
ExpressionHandle optimizeBooleanNary(ExpressionNary* node, ExpressionHandle generic,
                                     std::vector<ExpressionHandle>& operands, bool decisive) {
    // The generic step has already turned the node into a constant, and nothing is left to
    // simplify.
    if (generic.get() != node)
        return generic;
    // An empty list cannot arrive here, because the generic step folds it to a constant.
    verify(!operands.empty());
    ExpressionNary::ExpressionVector kept;
    appendBooleanOperands(node->getOpName(), operands, decisive, &kept);
    // Nothing decided the outcome, so the answer is the one evaluation gives after its last
    // operand: true for $and, false for $or.
    if (kept.empty())
        return ExpressionConstant::create(Value(!decisive));
    // A constant in kept is a deciding one, and here nothing stands before it: $and over [0, "$a"]
    // becomes false. A Bool is built because the constant itself may be another type, such as that
    // 0.
    if (kept.size() == 1 && isConstantExpression(kept[0]))
        return ExpressionConstant::create(Value(decisive));
    // $and over ["$a", true] needs only "$a", but the node must still answer a Bool, so the
    // operand is wrapped. A node written with one operand already does that coercion and stays.
    if (kept.size() == 1 && operands.size() > 1)
        return ExpressionCoerceToBool::create(kept[0]);
    // operands refers to the node's own list, so this changes the node that generic points to.
    operands = std::move(kept);
    return generic;
}

}  // namespace

ExpressionHandle ExpressionAnd::optimize() {
    ExpressionHandle generic = ExpressionNary::optimize();
    return optimizeBooleanNary(this, generic, _operands, false);
}

ExpressionHandle ExpressionOr::optimize() {
    ExpressionHandle generic = ExpressionNary::optimize();
    return optimizeBooleanNary(this, generic, _operands, true);
}

Value ExpressionNot::evaluateInternal(Variables* vars) const {
    return Value(!_operands[0]->evaluateInternal(vars).coerceToBool());
}

// Comparisons and conditionals

namespace {

// One row per comparison operator, holding its name and its answers by order of the operands.
struct CompareKind {
    const char* name;
    bool results[3];  // for left before, equal to and after right
};

// Rows are picked by the CmpOp value, so they must stand in the order of that enum; a row out of
// place gives an operator another's name and answers. The answers of $cmp are not read, as
// evaluation returns the sign first.
constexpr CompareKind kCompareKinds[] = {
    {"$eq", {false, true, false}}, {"$ne", {true, false, true}},  {"$gt", {false, false, true}},
    {"$gte", {false, true, true}}, {"$lt", {true, false, false}}, {"$lte", {true, true, false}},
    {"$cmp", {false, false, false}},
};

}  // namespace

// One class serves all the comparison operators, so the registered parser supplies op. The
// arguments are validated before they are moved into the node, which therefore never holds a wrong
// list.
ExpressionHandle ExpressionCompare::parse(BSONElement element, const VariablesParseState& vps, CmpOp op) {
    boost::intrusive_ptr<ExpressionCompare> expr(new ExpressionCompare(op));
    ExpressionVector args = parseArguments(element, vps);
    expr->validateArguments(args);
    expr->_operands = std::move(args);
    return expr;
}

const char* ExpressionCompare::getOpName() const {
    return kCompareKinds[_cmpOp].name;
}

Value ExpressionCompare::evaluateInternal(Variables* vars) const {
    const Value lhs = _operands[0]->evaluateInternal(vars);
    const Value rhs = _operands[1]->evaluateInternal(vars);
    const int result = Value::compare(lhs, rhs);
    // Only the sign of the comparison counts. Adding 1 turns -1, 0, 1 into the index 0, 1, 2: $gte
    // on 5 and 3 has sign 1, reads results[2] and answers true.
    const int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
    if (_cmpOp == CMP)
        return Value(sign);
    return Value(kCompareKinds[_cmpOp].results[sign + 1]);
}

// Takes both spellings: an array goes through the common parser, an object names its parameters.
// Either way the operands end up in the order if, then, else, on which evaluation relies.
ExpressionHandle ExpressionCond::parse(BSONElement expr, const VariablesParseState& vps) {
    if (expr.type() != Object)
        return ExpressionNaryBase<ExpressionCond>::parse(expr, vps);
    verify(expr.fieldNameSlice() == StringData("$cond"));
    boost::intrusive_ptr<ExpressionCond> node(new ExpressionCond());
    // The three slots start as null handles, which is how a parameter that was not given is
    // noticed after the loop.
    node->_operands.resize(3);
    for (BSONObjIterator it(expr.embeddedObject()); it.hasMore();) {
        const BSONElement arg = it.next();
        const StringData name = arg.fieldNameSlice();
        // Names may come in any order; a repeated one replaces the operand parsed before it.
        if (name == StringData("if"))
            node->_operands[0] = parseOperand(arg, vps);
        else if (name == StringData("then"))
            node->_operands[1] = parseOperand(arg, vps);
        else if (name == StringData("else"))
            node->_operands[2] = parseOperand(arg, vps);
        else
            uassertFailed(17083, "Unrecognized parameter to $cond: " + name.toString());
    }
    // These test whether a parameter was given, not its value: a literal null is parsed into a
    // node and passes.
    uassert(17080, "Missing 'if' parameter to $cond", node->_operands[0]);
    uassert(17081, "Missing 'then' parameter to $cond", node->_operands[1]);
    uassert(17082, "Missing 'else' parameter to $cond", node->_operands[2]);
    return node;
}

// Only the chosen branch is evaluated, so a condition can guard it: {$cond: [{$eq: ["$b", 0]}, 0,
// {$divide: ["$a", "$b"]}]} does not raise 16608 when b is 0.
Value ExpressionCond::evaluateInternal(Variables* vars) const {
    if (_operands[0]->evaluateInternal(vars).coerceToBool())
        return _operands[1]->evaluateInternal(vars);
    return _operands[2]->evaluateInternal(vars);
}

// The replacement is evaluated only when the first operand is nullish, and its value is returned
// unchecked, so the result may still be null. A false or 0 is a value and is kept.
Value ExpressionIfNull::evaluateInternal(Variables* vars) const {
    const Value value = _operands[0]->evaluateInternal(vars);
    if (value.nullish())
        return _operands[1]->evaluateInternal(vars);
    return value;
}

// Registration

#define TELVO_REGISTER_COMPARISON(number, name, op)                                           \
    TELVO_REGISTER_EXPRESSION(number, name,                                              \
                                   [](BSONElement element, const VariablesParseState& vps) {  \
                                       return ExpressionCompare::parse(element, vps,          \
                                                                       ExpressionCompare::op); \
                                   })

// Each number becomes part of an initializer's name, so no two may be equal here, and each
// operator name may be registered once in the whole program. The comparison macro wraps its parser
// in a lambda because a registered parser receives no CmpOp.
TELVO_REGISTER_EXPRESSION(437, "$add", ExpressionAdd::parse)
TELVO_REGISTER_EXPRESSION(533, "$and", ExpressionAnd::parse)
TELVO_REGISTER_COMPARISON(612, "$cmp", CMP)
TELVO_REGISTER_COMPARISON(614, "$eq", EQ)
TELVO_REGISTER_COMPARISON(616, "$gt", GT)
TELVO_REGISTER_COMPARISON(618, "$gte", GTE)
TELVO_REGISTER_COMPARISON(620, "$lt", LT)
TELVO_REGISTER_COMPARISON(622, "$lte", LTE)
TELVO_REGISTER_COMPARISON(624, "$ne", NE)
TELVO_REGISTER_EXPRESSION(758, "$cond", ExpressionCond::parse)
TELVO_REGISTER_EXPRESSION(867, "$divide", ExpressionDivide::parse)
TELVO_REGISTER_EXPRESSION(1609, "$mod", ExpressionMod::parse)
TELVO_REGISTER_EXPRESSION(1669, "$multiply", ExpressionMultiply::parse)
TELVO_REGISTER_EXPRESSION(1698, "$ifNull", ExpressionIfNull::parse)
TELVO_REGISTER_EXPRESSION(1811, "$not", ExpressionNot::parse)
TELVO_REGISTER_EXPRESSION(1882, "$or", ExpressionOr::parse)
TELVO_REGISTER_EXPRESSION(2265, "$subtract", ExpressionSubtract::parse)

#undef TELVO_REGISTER_COMPARISON

}  // namespace telvo
