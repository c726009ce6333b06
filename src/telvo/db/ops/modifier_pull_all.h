// ModifierPullAll: "$pullAll". Removes from an array field every member equal
// to one of the values of an array argument (by value, field names not
// considered). A missing field is a no-op; a field that is not an array is an
// error. The oplog form rewrites the whole array, or unsets the path when the
// field does not exist.
//
// The values are views into the update document, which must outlive the
// modifier. One thread at a time (ModifierInterface).
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierPullAll : public ModifierInterface {
public:
    ModifierPullAll();
    ~ModifierPullAll() override;

    ModifierPullAll(const ModifierPullAll&) = delete;
    ModifierPullAll& operator=(const ModifierPullAll&) = delete;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    std::unique_ptr<PreparedState> _preparedState;
    std::vector<BSONElement> _valuesToRemove;
};

}  // namespace telvo
