// ModifierAddToSet: "$addToSet". Adds a value to an array field unless an
// equal value is already a member; {$each: [...]} adds several values the
// same way. A missing field is created as an array of all the values (with
// any missing objects on its path). Values compare by value, field names not
// considered: 1, 1.0 and NumberLong 1 are one value, documents compare field
// by field in order. The oplog form always rewrites the whole array.
//
// The values to add are copied into the modifier at init, so they stay valid
// for its lifetime. One thread at a time (ModifierInterface).
#pragma once

#include <memory>

#include "telvo/bson/field_ref.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierAddToSet : public ModifierInterface {
public:
    ModifierAddToSet();
    ~ModifierAddToSet() override;

    ModifierAddToSet(const ModifierAddToSet&) = delete;
    ModifierAddToSet& operator=(const ModifierAddToSet&) = delete;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    // Holds "$each": the distinct values to add, in argument order.
    MutableDocument _valueDoc;
    Element _values;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
