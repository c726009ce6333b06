/*
 * Applies a list of bitwise operations to one integer field. init turns the argument into pairs of
 * function and operand; prepare runs them over the field's current value, or over 0 if the field
 * is missing, and keeps the result. apply and log only pass that result on, so the document and
 * the log get the same number, and both need a successful prepare first. The list lasts as long as
 * the modifier, while the result is made anew for each document.
 */
#include "telvo/db/ops/modifier_bit.h"

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// Adds the computed number to the located target, so one object carries all that apply and log
// need.
struct ModifierBit::PreparedState : LocatedTarget {
    using LocatedTarget::LocatedTarget;

    SafeNum newValue;
    bool noOp = false;
};

ModifierBit::ModifierBit() = default;

ModifierBit::~ModifierBit() = default;

Status ModifierBit::init(const BSONElement& modExpr, const Options& /*opts*/, bool* positional) {
    Status status = _target.init(modExpr, positional);
    if (!status.isOK())
        return status;

    // The type must be exactly Object: an array such as [1] is refused too, although it is also
    // stored as an embedded document.
    if (modExpr.type() != Object) {
        return Status(ErrorCode::BadValue,
                      std::string("The $bit modifier is not compatible with a ") +
                          typeName(modExpr.type()) +
                          ". You must pass in an embedded document: "
                          "{$bit: {field: {and/or/xor: #}}");
    }

    const BSONObj opsObj = modExpr.embeddedObject();
    BSONObjIterator opsIterator(opsObj);
    // Operations are kept in argument order, repeats included: {or: 1, or: 2} on 0 gives 3. The
    // names are case-sensitive, and one bad operation fails the whole init even after good ones.
    while (opsIterator.hasMore()) {
        const BSONElement curOp = opsIterator.next();
        const StringData opName = curOp.fieldNameSlice();
        SafeNumOp op = nullptr;
        if (opName == "and") {
            op = &SafeNum::bitAndInternal;
        } else if (opName == "or") {
            op = &SafeNum::bitOrInternal;
        } else if (opName == "xor") {
            op = &SafeNum::bitXorInternal;
        } else {
            return Status(ErrorCode::BadValue,
                          "The $bit modifier only supports 'and', 'or', and 'xor', not '" +
                              opName.toString() + "' which is an unknown operator: {" +
                              curOp.toString() + "}");
        }

        // The type decides, not the value: 1.0 is refused although it is a whole number.
        if (curOp.type() != NumberInt && curOp.type() != NumberLong) {
            return Status(ErrorCode::BadValue,
                          std::string("The $bit modifier field must be an Integer(32/64 bit); a '") +
                              typeName(curOp.type()) + "' is not supported here: {" +
                              curOp.toString() + "}");
        }
        _ops.push_back(OpEntry{op, SafeNum(curOp)});
    }
    return Status::OK();
}

// Each result is the input of the next operation, so order matters: on 3, {and: 1, or: 6} gives 1
// and then 7, while the reverse order gives 7 and then 1. An empty list returns the value as it
// came.
SafeNum ModifierBit::applyOps(SafeNum value) const {
    for (const OpEntry& entry : _ops)
        value = entry.op(value, entry.operand);
    return value;
}

Status ModifierBit::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    Status status = _target.prepare(root, matchedField, &state, execInfo);
    if (!status.isOK())
        return status;

    // A missing field is not marked as a no-op even if the result is 0: {and: 1} on {} still
    // creates a: 0. The return also keeps the code below from reading an element that is not the
    // target.
    if (!_target.wholePathExists(state)) {
        state.newValue = applyOps(SafeNum(0));
        return Status::OK();
    }

    // Like the operands, the field must have an integer type; a double 1.0 is refused, not
    // converted.
    if (!state.elemFound.isIntegral()) {
        return Status(ErrorCode::BadValue,
                      "Cannot apply $bit to a value of non-integral type." +
                          idElementText(state.doc) + " has the field " +
                          state.elemFound.getFieldName().toString() + " of non-integer type " +
                          typeName(state.elemFound.getType()));
    }

    const SafeNum currentValue = state.elemFound.getValueSafeNum();
    state.newValue = applyOps(currentValue);
    if (!state.newValue.isValid()) {
        return Status(ErrorCode::BadValue,
                      "Failed to apply $bit operations to current value: " +
                          currentValue.debugString());
    }
    if (state.newValue.isEquivalent(currentValue)) {
        state.noOp = true;
        execInfo->noOp = true;
    }
    return Status::OK();
}

// Writes the number prepare computed and runs no operation again; repeating an xor here would undo
// it.
Status ModifierBit::apply() const {
    return _target.setOrCreate(*_preparedState, _preparedState->newValue);
}

Status ModifierBit::log(LogBuilder* logBuilder) const {
    return _target.logNumber(logBuilder, _preparedState->newValue, "$bit");
}

}  // namespace telvo
