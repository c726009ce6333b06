// ModifierPop: "$pop". Removes the last member of an array field, or the
// first when the argument is a negative number (any other argument removes
// the last). A missing field is a no-op; a field that is not an array is an
// error. The oplog form rewrites the whole array, or unsets the path when the
// field does not exist. One thread at a time (ModifierInterface).
#pragma once

#include <memory>

#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierPop : public ModifierInterface {
public:
    ModifierPop();
    ~ModifierPop() override;

    ModifierPop(const ModifierPop&) = delete;
    ModifierPop& operator=(const ModifierPop&) = delete;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    bool _popFirst = false;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
