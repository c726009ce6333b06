// Operators with operand lists, and what they compute.
//
// ExpressionNary holds the ordered operands of every named operator. Its
// optimization folds an operator over constants into a constant. Operands
// are evaluated in the order they were written, and the optimized node gives
// every document the value and the error the written one gives: doubles
// round differently in another order, an int total may widen to a long, and
// an operand before a deciding constant may fail. So constants fold into one
// only where they lead the operands and the operator finds the fold exact
// ($add, $multiply), and "$and" and "$or" take in nested nodes of their own
// operator in place and drop what evaluation would never reach. Operators
// derive from ExpressionVariadic<T> (any count) or ExpressionFixedArity<T, N>
// (exactly N, else 16020 at parse time).
//
// Integer arithmetic ($add, $subtract, $multiply) is 64-bit two's complement
// that wraps around, as the results are defined; it is done on unsigned
// words, so no signed overflow happens. The remainder of the smallest
// integer by -1 is 0.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/db/pipeline/expression.h"

namespace telvo {

class ExpressionNary : public Expression {
public:
    using ExpressionVector = std::vector<ExpressionHandle>;

    ExpressionHandle optimize() override;
    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;

    virtual void addOperand(const ExpressionHandle& operand) {
        _operands.push_back(operand);
    }
    virtual bool isAssociativeAndCommutative() const {
        return false;
    }
    virtual const char* getOpName() const = 0;
    virtual void validateArguments(const ExpressionVector& args) const {
        (void)args;
    }

    const ExpressionVector& getOperands() const {
        return _operands;
    }

protected:
    // Whether the leading constant operands, whose values are leading, may
    // be replaced by one constant holding folded, the node's value over them
    // alone, with no document's value or error changed. Never by default.
    virtual bool leadingConstantsFoldExactly(const std::vector<Value>& leading, const Value& folded) const {
        (void)leading;
        (void)folded;
        return false;
    }

    ExpressionVector _operands;

private:
    // Two or more leading constants become one where the fold is exact.
    void foldLeadingConstants();
};

template <class SubClass>
class ExpressionNaryBase : public ExpressionNary {
public:
    static ExpressionHandle parse(BSONElement element, const VariablesParseState& vps) {
        boost::intrusive_ptr<SubClass> expr(new SubClass());
        ExpressionVector args = parseArguments(element, vps);
        expr->validateArguments(args);
        expr->_operands = std::move(args);
        return expr;
    }
};

template <class SubClass>
class ExpressionVariadic : public ExpressionNaryBase<SubClass> {};

// Fails with 16020 naming the operator, the count wanted and the count given.
void checkExpressionArity(const char* opName, std::size_t wanted, std::size_t given);

template <class SubClass, int NArgs>
class ExpressionFixedArity : public ExpressionNaryBase<SubClass> {
public:
    void validateArguments(const ExpressionNary::ExpressionVector& args) const override {
        checkExpressionArity(this->getOpName(), NArgs, args.size());
    }
};

#define TELVO_DECLARE_NARY_EXPRESSION(Name, Base, OpName)  \
    class Name final : public Base {                       \
    public:                                                \
        Value evaluateInternal(Variables* vars) const override; \
        const char* getOpName() const override {           \
            return OpName;                                 \
        }

TELVO_DECLARE_NARY_EXPRESSION(ExpressionAdd, ExpressionVariadic<ExpressionAdd>, "$add")
    bool isAssociativeAndCommutative() const override {
        return true;
    }

protected:
    bool leadingConstantsFoldExactly(const std::vector<Value>& leading, const Value& folded) const override;
};

TELVO_DECLARE_NARY_EXPRESSION(ExpressionMultiply, ExpressionVariadic<ExpressionMultiply>, "$multiply")
    bool isAssociativeAndCommutative() const override {
        return true;
    }

protected:
    bool leadingConstantsFoldExactly(const std::vector<Value>& leading, const Value& folded) const override;
};

TELVO_DECLARE_NARY_EXPRESSION(ExpressionAnd, ExpressionVariadic<ExpressionAnd>, "$and")
    bool isAssociativeAndCommutative() const override {
        return true;
    }
    ExpressionHandle optimize() override;
};

TELVO_DECLARE_NARY_EXPRESSION(ExpressionOr, ExpressionVariadic<ExpressionOr>, "$or")
    bool isAssociativeAndCommutative() const override {
        return true;
    }
    ExpressionHandle optimize() override;
};

#define TELVO_DECLARE_FIXED_EXPRESSION(Name, Arity, OpName)                  \
    class Name final : public ExpressionFixedArity<Name, Arity> {              \
    public:                                                                   \
        Value evaluateInternal(Variables* vars) const override;               \
        const char* getOpName() const override {                              \
            return OpName;                                                    \
        }                                                                     \
    };

TELVO_DECLARE_FIXED_EXPRESSION(ExpressionSubtract, 2, "$subtract")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionDivide, 2, "$divide")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionMod, 2, "$mod")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionNot, 1, "$not")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionIfNull, 2, "$ifNull")

TELVO_DECLARE_NARY_EXPRESSION(ExpressionConcat, ExpressionVariadic<ExpressionConcat>, "$concat")
};

TELVO_DECLARE_FIXED_EXPRESSION(ExpressionStrcasecmp, 2, "$strcasecmp")
// Byte offsets and lengths: a cut may fall inside a UTF-8 sequence, and the
// result is then bytes that are no valid UTF-8 (stored and written as is).
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionSubstr, 3, "$substr")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionToLower, 1, "$toLower")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionToUpper, 1, "$toUpper")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionYear, 1, "$year")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionMonth, 1, "$month")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionDayOfMonth, 1, "$dayOfMonth")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionDayOfYear, 1, "$dayOfYear")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionDayOfWeek, 1, "$dayOfWeek")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionWeek, 1, "$week")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionHour, 1, "$hour")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionMinute, 1, "$minute")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionSecond, 1, "$second")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionMillisecond, 1, "$millisecond")

// The hash set of values of the set operators: equal numbers of different
// types are one member.
using ValueSet = std::unordered_set<Value, Value::Hash>;

class ExpressionSetEquals final : public ExpressionVariadic<ExpressionSetEquals> {
public:
    Value evaluateInternal(Variables* vars) const override;
    const char* getOpName() const override {
        return "$setEquals";
    }
    void validateArguments(const ExpressionVector& args) const override;
};

TELVO_DECLARE_NARY_EXPRESSION(ExpressionSetIntersection, ExpressionVariadic<ExpressionSetIntersection>,
                              "$setIntersection")
    bool isAssociativeAndCommutative() const override {
        return true;
    }
};

TELVO_DECLARE_NARY_EXPRESSION(ExpressionSetUnion, ExpressionVariadic<ExpressionSetUnion>, "$setUnion")
    bool isAssociativeAndCommutative() const override {
        return true;
    }
};

TELVO_DECLARE_FIXED_EXPRESSION(ExpressionSetDifference, 2, "$setDifference")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionAllElementsTrue, 1, "$allElementsTrue")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionAnyElementTrue, 1, "$anyElementTrue")
TELVO_DECLARE_FIXED_EXPRESSION(ExpressionSize, 1, "$size")

class ExpressionSetIsSubset : public ExpressionFixedArity<ExpressionSetIsSubset, 2> {
public:
    // With a constant second operand, a node that prepares its set once.
    ExpressionHandle optimize() override;
    Value evaluateInternal(Variables* vars) const override;
    const char* getOpName() const override {
        return "$setIsSubset";
    }

private:
    class Optimized;
};

class ExpressionCond final : public ExpressionFixedArity<ExpressionCond, 3> {
public:
    // The object form {if, then, else}, or the generic operand list.
    static ExpressionHandle parse(BSONElement expr, const VariablesParseState& vps);
    Value evaluateInternal(Variables* vars) const override;
    const char* getOpName() const override {
        return "$cond";
    }
};

class ExpressionCompare final : public ExpressionFixedArity<ExpressionCompare, 2> {
public:
    enum CmpOp { EQ = 0, NE = 1, GT = 2, GTE = 3, LT = 4, LTE = 5, CMP = 6 };

    explicit ExpressionCompare(CmpOp cmpOp) : _cmpOp(cmpOp) {}
    static ExpressionHandle parse(BSONElement element, const VariablesParseState& vps, CmpOp op);
    Value evaluateInternal(Variables* vars) const override;
    const char* getOpName() const override;

private:
    const CmpOp _cmpOp;
};

#undef TELVO_DECLARE_NARY_EXPRESSION
#undef TELVO_DECLARE_FIXED_EXPRESSION

}  // namespace telvo
