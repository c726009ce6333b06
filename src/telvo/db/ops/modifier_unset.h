// ModifierUnset: "$unset". Removes one field, or sets it to null when it is an
// array element so that the array keeps its length. A missing or unreachable
// field is a no-op, never an error; the path is logged under "$unset" either
// way. The argument's value is ignored. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierUnset : public ModifierInterface {
public:
    ModifierUnset();
    ~ModifierUnset() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    BSONElement _val;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
