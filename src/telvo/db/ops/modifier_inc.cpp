/*
 * Computes the result in prepare, where non-numeric fields and overflow are reported before apply
 * writes anything. init checks the argument and keeps it as a SafeNum, prepare combines it with
 * the stored number, and apply and log both use the one newValue left in the prepared state. Both
 * therefore need a successful prepare for the same document.
 */
#include "telvo/db/ops/modifier_inc.h"

#include <string>

#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// What one prepare hands to apply and log: the located field, the final number and whether it
// leaves the field as it was.
struct ModifierInc::PreparedState : LocatedTarget {
    using LocatedTarget::LocatedTarget;

    SafeNum newValue;
    bool noOp = false;
};

ModifierInc::ModifierInc(ModifierIncMode mode) : _mode(mode) {}

ModifierInc::~ModifierInc() = default;

Status ModifierInc::init(const BSONElement& modExpr, const Options& /*opts*/, bool* positional) {
    Status status = _target.init(modExpr, positional);
    if (!status.isOK())
        return status;

    // Only true numbers pass; the string '1' and the boolean true are refused, not converted.
    if (!modExpr.isNumber()) {
        return Status(ErrorCode::BadValue,
                      "Cannot increment with non-numeric argument: {" + modExpr.toString() + "}");
    }
    _val = SafeNum(modExpr);
    return Status::OK();
}

Status ModifierInc::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    // The state of the last prepare is reused for the same document, as a
    // cached driver meets it statement after statement: only its values are
    // renewed.
    if (_preparedState && &_preparedState->doc == &root.getDocument()) {
        _preparedState->idxFound = 0;
        _preparedState->elemFound = Element();
        _preparedState->newValue = SafeNum();
        _preparedState->noOp = false;
    } else {
        _preparedState = std::make_unique<PreparedState>(root.getDocument());
    }
    PreparedState& state = *_preparedState;
    Status status = _target.prepare(root, matchedField, &state, execInfo);
    if (!status.isOK())
        return status;
    // The argument itself is the result for $inc on a missing field: {a: 5} on an empty document
    // stores 5.
    state.newValue = _val;

    if (!_target.wholePathExists(state)) {
        // $mul on a missing field stores a zero of the argument's type.
        if (_mode == MODE_MUL)
            state.newValue = _val * SafeNum(0);
        return Status::OK();
    }

    if (!state.elemFound.isNumeric()) {
        return Status(ErrorCode::BadValue,
                      std::string("Cannot apply ") + operatorName() +
                          " to a value of non-numeric type. {" + idElementText(state.doc) +
                          "} has the field '" + state.elemFound.getFieldName().toString() +
                          "' of non-numeric type " + typeName(state.elemFound.getType()));
    }

    const SafeNum currentValue = state.elemFound.getValueSafeNum();
    state.newValue = _mode == MODE_INC ? currentValue + _val : currentValue * _val;
    // SafeNum signals a 64-bit overflow through an invalid value, so this must be tested before
    // newValue is compared or stored.
    if (!state.newValue.isValid()) {
        return Status(ErrorCode::BadValue,
                      "Failed to apply $inc operations to current value (" +
                          currentValue.debugString() + ") for document {" +
                          idElementText(state.doc) + "}");
    }
    // Equivalence takes the type into account. Adding a 32-bit 0 to a 32-bit 5 is a no-op, but
    // adding NumberLong(0) gives NumberLong(5), which has to be written.
    if (state.newValue.isEquivalent(currentValue)) {
        state.noOp = true;
        execInfo->noOp = true;
    }
    return Status::OK();
}

Status ModifierInc::apply() const {
    return _target.setOrCreate(*_preparedState, _preparedState->newValue);
}

Status ModifierInc::log(LogBuilder* logBuilder) const {
    // The result is logged, not the operation, so replaying the entry does not add or multiply a
    // second time.
    return _target.logNumber(logBuilder, _preparedState->newValue, operatorName());
}

}  // namespace telvo
