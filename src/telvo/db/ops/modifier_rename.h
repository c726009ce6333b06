// ModifierRename: "$rename". {$rename: {from: "to"}} moves the value of the
// source field to the destination field, replacing a destination that
// exists and creating the missing objects on the destination's path; the
// moved field becomes the last field of its new parent. A missing source is a
// no-op that logs nothing. Both paths are fixed at init: neither may have a
// "$" part, they may not overlap, and neither field may lie inside an array
// (the source itself may be an array, and so may a destination it replaces).
// It reports both paths to the driver: slot 0 the source, slot 1 the
// destination. One thread at a time.
#pragma once

#include <memory>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierRename : public ModifierInterface {
public:
    ModifierRename();
    ~ModifierRename() override;

    // BadValue for a destination that is not a string, for equal or
    // overlapping paths and for a "$" part; EmptyFieldName for an empty part.
    // *positional, when given, is set to false.
    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    // matchedField is not used. PathNotViable when the source or the
    // destination path is blocked by a value that cannot hold its next part;
    // BadValue when either field lies inside an array.
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    // {$set: {destination: value}, $unset: {source: true}}; nothing for a
    // missing source.
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    FieldRef _fromPath;
    FieldRef _toPath;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
