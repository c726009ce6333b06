/*
 * Settles in prepare whether the argument replaces the stored value, then lets apply and log act
 * on that decision. init parses the path and keeps the argument; prepare builds a fresh
 * PreparedState for one document, so apply and log need a prepare before them.
 */
#include "telvo/db/ops/modifier_compare.h"

#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"

namespace telvo {

struct ModifierCompare::PreparedState : LocatedTarget {
    using LocatedTarget::LocatedTarget;

    bool noOp = false;
};

ModifierCompare::ModifierCompare(ModifierCompareMode mode) : _mode(mode) {}

ModifierCompare::~ModifierCompare() = default;

Status ModifierCompare::init(const BSONElement& modExpr, const Options& /*opts*/,
                             bool* positional) {
    Status status = _target.init(modExpr, positional);
    if (!status.isOK())
        return status;
    _val = modExpr;
    return Status::OK();
}

Status ModifierCompare::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    Status status = _target.prepare(root, matchedField, &state, execInfo);
    if (!status.isOK())
        return status;

    if (_target.wholePathExists(state)) {
        const int compared = state.elemFound.compareWithBSONElement(_val, false);
        // compared is positive when the stored value sorts above the argument. With MAX and
        // argument 10, a stored 15 is a no-op and a stored 5 is not; equality is a no-op in both
        // modes.
        state.noOp = compared == 0 || (_mode == MAX && compared > 0) ||
            (_mode == MIN && compared < 0);
        execInfo->noOp = state.noOp;
    }
    return Status::OK();
}

Status ModifierCompare::apply() const {
    return _target.setOrCreate(*_preparedState, _val);
}

Status ModifierCompare::log(LogBuilder* logBuilder) const {
    const PreparedState& state = *_preparedState;
    const StringData dottedPath = _target.path().dottedField();
    // noOp is set only when the whole path exists, so elemFound is a real field here and its own
    // value is logged, not the losing argument.
    if (state.noOp)
        return logBuilder->addToSetsWithNewFieldName(dottedPath, state.elemFound);
    return logBuilder->addToSetsWithNewFieldName(dottedPath, _val);
}

}  // namespace telvo
