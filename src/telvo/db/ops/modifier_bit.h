// ModifierBit: "$bit", a sequence of bitwise and, or and xor operations on
// one integer field, e.g. {$bit: {a: {and: 5, or: NumberLong(8)}}}. The
// operations apply in the order given, each to the previous result; a
// NumberLong operand makes the result NumberLong. A missing field is computed
// from NumberInt 0. The oplog form is a $set of the path with the new value.
//
// Follows the ModifierInterface contract; one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/safe_num.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_target.h"

namespace telvo {

class ModifierBit : public ModifierInterface {
public:
    ModifierBit();
    ~ModifierBit() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    using SafeNumOp = SafeNum (*)(const SafeNum&, const SafeNum&);
    struct OpEntry {
        SafeNumOp op;
        SafeNum operand;
    };

    SafeNum applyOps(SafeNum value) const;

    ModifierTarget _target;
    std::vector<OpEntry> _ops;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
