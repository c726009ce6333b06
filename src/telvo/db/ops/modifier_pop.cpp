#include "telvo/db/ops/modifier_pop.h"

#include <string>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/array_modifier_support.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

struct ModifierPop::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    Element elementToRemove;
    std::size_t idxFound = 0;
    Element elemFound;
};

ModifierPop::ModifierPop() = default;

ModifierPop::~ModifierPop() = default;

Status ModifierPop::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;
    _popFirst = modExpr.isNumber() && modExpr.numberDouble() < 0;
    return Status::OK();
}

Status ModifierPop::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    execInfo->fieldRef[0] = &_fieldRef;
    Status status = pathsupport::findTarget(&_fieldRef, _posDollar, matchedField, root,
                                               &state.idxFound, &state.elemFound);
    if (!status.isOK())
        return status;

    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        execInfo->noOp = true;
        return Status::OK();
    }

    if (state.elemFound.getType() != Array)
        return Status(ErrorCode::BadValue,
                      "Can only $pop from arrays. {" + array_modifier::idElementText(root) +
                          "} has the field '" + state.elemFound.getFieldName().toString() +
                          "' of non-array type " + typeName(state.elemFound.getType()));

    if (!state.elemFound.hasChildren())
        execInfo->noOp = true;
    else
        state.elementToRemove =
            _popFirst ? state.elemFound.leftChild() : state.elemFound.rightChild();
    return Status::OK();
}

Status ModifierPop::apply() const {
    return _preparedState->elementToRemove.remove();
}

Status ModifierPop::log(LogBuilder* logBuilder) const {
    return array_modifier::logArrayOrUnset(logBuilder, _fieldRef, _preparedState->idxFound,
                                           _preparedState->elemFound, "$pop");
}

}  // namespace telvo
