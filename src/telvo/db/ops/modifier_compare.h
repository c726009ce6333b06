// ModifierCompare: "$max" (MAX) and "$min" (MIN) on one field: the argument
// replaces the field's value only when it sorts above (below) it in the BSON
// value order, where all numbers compare by value across types; a missing
// field is created with the argument. The oplog form is a $set of the path
// with the field's resulting value.
//
// Keeps modExpr, a view into the update document, which must outlive the
// modifier unchanged. Follows the ModifierInterface contract; one thread at a
// time.
#pragma once

#include <memory>

#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_target.h"

namespace telvo {

class ModifierCompare : public ModifierInterface {
public:
    enum ModifierCompareMode { MAX = 0, MIN = 1 };

    explicit ModifierCompare(ModifierCompareMode mode = MAX);
    ~ModifierCompare() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    const ModifierCompareMode _mode;
    ModifierTarget _target;
    BSONElement _val;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
