/*
 * Gives one field a value in a document, building the missing part of its path. init keeps the
 * parsed path, the value and the options; prepare resolves a positional part, finds how much of
 * the path exists and flags a no-op; apply overwrites the field or creates the rest from the point
 * prepare recorded. log needs only the path and the value, so it writes an entry for a no-op too.
 */
#include "telvo/db/ops/modifier_set.h"

#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

// Filled by prepare and read by apply. The document is held by reference and must still be alive
// when apply runs.
struct ModifierSet::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    bool noOp = false;
    // The element found cannot hold the next part; only under replication.
    bool elemIsBlocking = false;
};

ModifierSet::ModifierSet(ModifierSetMode mode) : _setMode(mode) {}

ModifierSet::~ModifierSet() = default;

Status ModifierSet::init(const BSONElement& modExpr, const Options& opts, bool* positional) {
    // Parsing comes before the check for a missing element, so an expression without any field is
    // reported as an empty path.
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;
    if (modExpr.eoo())
        return Status(ErrorCode::BadValue, "cannot $set an empty value");
    _val = modExpr;
    _modOptions = opts;
    return Status::OK();
}

Status ModifierSet::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());

    // This changes the stored path itself: with matched field "1", 'a.$' becomes 'a.1', which is
    // also the path that log writes.
    Status status = pathsupport::substitutePositional(&_fieldRef, _posDollar, matchedField);
    if (!status.isOK())
        return status;

    status = pathsupport::findLongestPrefix(_fieldRef, root, &_preparedState->idxFound,
                                            &_preparedState->elemFound);
    // An invalid element tells apply to start at the root. Under replication a blocking value is
    // kept as the element found, for apply to replace; otherwise it fails here.
    if (status.code() == ErrorCode::NonExistentPath) {
        _preparedState->elemFound = Element();
    } else if (status.code() == ErrorCode::PathNotViable && _modOptions.fromReplication) {
        _preparedState->elemIsBlocking = true;
    } else if (!status.isOK()) {
        return status;
    }

    if (_setMode == SET_ON_INSERT)
        execInfo->context = UpdateContext::INSERT_CONTEXT;
    execInfo->fieldRef[0] = &_fieldRef;

    // Part of the path is missing, so there is no old value to compare and the field has to be
    // created.
    if (!_preparedState->elemFound.ok() || _preparedState->idxFound < _fieldRef.numParts() - 1)
        return Status::OK();

    // The comparison goes by value, so 5 against a stored 5.0 is a no-op.
    _preparedState->noOp = execInfo->noOp =
        _preparedState->elemFound.compareWithBSONElement(_val, false) == 0;
    return Status::OK();
}

Status ModifierSet::apply() const {
    PreparedState& state = *_preparedState;
    const bool destinationFound =
        state.elemFound.ok() && state.idxFound == _fieldRef.numParts() - 1;
    if (destinationFound)
        return state.elemFound.setValueBSONElement(_val);

    Element elemToSet =
        state.doc.makeElementWithNewFieldName(_fieldRef.getPart(_fieldRef.numParts() - 1), _val);
    if (!elemToSet.ok())
        return Status(ErrorCode::InternalError, "can't create new element");

    if (!state.elemFound.ok())
        return pathsupport::createPathAt(_fieldRef, 0, state.doc.root(), elemToSet);

    // The blocking value becomes an empty object first, so that it can hold the next part: 'a.b'
    // set to 1 on {a: 3} goes through {a: {}} to {a: {b: 1}}.
    if (_modOptions.fromReplication && state.elemIsBlocking) {
        Status status = state.elemFound.setValueObject(BSONObj());
        if (!status.isOK())
            return status;
    }
    // Parts up to idxFound exist, so creation starts one further: for 'a.3' in {a: [0]} that is
    // part 1, inside the array.
    return pathsupport::createPathAt(_fieldRef, state.idxFound + 1, state.elemFound, elemToSet);
}

Status ModifierSet::log(LogBuilder* logBuilder) const {
    Element logElement = logBuilder->getDocument().makeElementWithNewFieldName(
        _fieldRef.dottedField(), _val);
    if (!logElement.ok())
        return Status(ErrorCode::InternalError, "cannot create details for $set mod");
    return logBuilder->addToSets(logElement);
}

}  // namespace telvo
