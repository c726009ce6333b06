// ModifierSet: "$set" and "$setOnInsert". Gives one field a value, creating
// the field and any missing objects on its path (arrays are padded with nulls
// up to a numeric part). "$setOnInsert" reports INSERT_CONTEXT, so it applies
// only when an upsert inserts. Both modes log as "$set".
//
// The value is a view into the update document given to init, which must
// outlive the modifier unchanged. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierSet : public ModifierInterface {
public:
    enum ModifierSetMode { SET_NORMAL = 0, SET_ON_INSERT = 1 };

    explicit ModifierSet(ModifierSetMode mode = SET_NORMAL);
    ~ModifierSet() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    const ModifierSetMode _setMode;
    BSONElement _val;
    Options _modOptions;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
