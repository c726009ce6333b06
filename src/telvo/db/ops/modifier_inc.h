// ModifierInc: "$inc" (MODE_INC, add the argument) and "$mul" (MODE_MUL,
// multiply by it) on one numeric field. The arithmetic is SafeNum's: a 32-bit
// result that does not fit widens to NumberLong, a 64-bit overflow fails the
// update with BadValue instead of wrapping, and a double on either side gives
// a double. A missing field is created with the argument ($inc) or with a
// zero of the argument's type ($mul). The oplog form is a $set of the path
// with the new value.
//
// Follows the ModifierInterface contract; one thread at a time.
#pragma once

#include <memory>

#include "telvo/bson/safe_num.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_target.h"

namespace telvo {

class ModifierInc : public ModifierInterface {
public:
    enum ModifierIncMode { MODE_INC = 0, MODE_MUL = 1 };

    explicit ModifierInc(ModifierIncMode mode = MODE_INC);
    ~ModifierInc() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    const char* operatorName() const {
        return _mode == MODE_INC ? "$inc" : "$mul";
    }

    const ModifierIncMode _mode;
    ModifierTarget _target;
    SafeNum _val;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
