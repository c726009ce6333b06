/*
 * Implements removal of a single field in the steps init, prepare, apply and log. prepare records
 * in PreparedState how far the path exists, apply acts on the element found there, and log needs
 * only the path. apply relies on a successful prepare that did not report a no-op.
 */
#include "telvo/db/ops/modifier_unset.h"

#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

struct ModifierUnset::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    bool noOp = false;
};

ModifierUnset::ModifierUnset() = default;

ModifierUnset::~ModifierUnset() = default;

Status ModifierUnset::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;
    _val = modExpr;
    return Status::OK();
}

Status ModifierUnset::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    // A fresh state for each prepare, so nothing located in an earlier document carries over.
    _preparedState = std::make_unique<PreparedState>(root.getDocument());

    Status status = pathsupport::substitutePositional(&_fieldRef, _posDollar, matchedField);
    if (!status.isOK())
        return status;

    // A failure status is not returned: for "a.b" on {a: 3} it merely leaves destinationFound
    // false.
    status = pathsupport::findLongestPrefix(_fieldRef, root, &_preparedState->idxFound,
                                            &_preparedState->elemFound);
    execInfo->fieldRef[0] = &_fieldRef;

    // The last part must be the one found. For "a.b.c" on {a: {}} the deepest index is 0, not 2,
    // so there is nothing to unset.
    const bool destinationFound =
        status.isOK() && _preparedState->idxFound == _fieldRef.numParts() - 1;
    if (!destinationFound)
        _preparedState->noOp = execInfo->noOp = true;
    return Status::OK();
}

Status ModifierUnset::apply() const {
    Element elemFound = _preparedState->elemFound;
    // Removing an array element would shift those after it: unsetting "a.1" in [1, 2, 3] gives [1,
    // null, 3].
    if (elemFound.parent().getType() == Array)
        return elemFound.setValueNull();
    return elemFound.remove();
}

Status ModifierUnset::log(LogBuilder* logBuilder) const {
    // The path is logged after substitution, so "a.$" with matched position 2 appears as "a.2".
    return logBuilder->addToUnsets(_fieldRef.dottedField());
}

}  // namespace telvo
