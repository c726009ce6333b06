/*
 * Checks, looks up and carries out the move of one field to another path. init parses both paths
 * and refuses pairs that cannot be renamed. prepare looks both up in a document and records what
 * it found in PreparedState without changing the document; apply then detaches the source, removes
 * an existing destination and attaches a new element under the destination's name. log takes its
 * value from the recorded source, so the prepared document must still be alive when apply and log
 * run.
 */
#include "telvo/db/ops/modifier_rename.h"

#include <cstddef>
#include <string>

#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/modifier_target.h"
#include "telvo/db/ops/path_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// What prepare hands to apply and log. The document is held by reference and must outlive this
// state; a new prepare replaces the state as a whole.
struct ModifierRename::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    // Invalid when the source is missing.
    Element fromElemFound;
    // Index of the deepest existing part of the destination path.
    std::size_t toIdxFound = 0;
    // The element at toIdxFound; invalid when not even the first part exists.
    Element toElemFound;
};

namespace {

bool pathsEqual(const FieldRef& left, const FieldRef& right) {
    return left.numParts() == right.numParts() && left.compare(right) == 0;
}

// BadValue naming the first array among from and its ancestors below the
// document's root; OK when there is none or from is invalid.
Status refuseArrayAncestor(Element from, const char* role, const FieldRef& path,
                           MutableDocument& doc) {
    // The walk ends at the root, whose parent is invalid. For the source 'a.0.b' in {a: [{b: 1}]}
    // it starts at element 0, an object, and then reaches the array 'a', the name the message
    // gives.
    for (Element current = from; current.ok() && current.parent().ok();
         current = current.parent()) {
        if (current.getType() == Array) {
            return Status(ErrorCode::BadValue,
                          std::string("The ") + role + " field cannot be an array element, '" +
                              path.dottedField().toString() + "' in doc with " +
                              idElementText(doc) + " has an array field called '" +
                              current.getFieldName().toString() + "'");
        }
    }
    return Status::OK();
}

}  // namespace

ModifierRename::ModifierRename() = default;

ModifierRename::~ModifierRename() = default;

Status ModifierRename::init(const BSONElement& modExpr, const Options&, bool* positional) {
    if (modExpr.type() != String) {
        return Status(ErrorCode::BadValue,
                      "The 'to' field for $rename must be a string: " + modExpr.toString());
    }

    // A field name ends at its first zero byte: a destination holding one
    // names no field a document can store.
    const StringData toText(modExpr.valuestr(), modExpr.valuestrsize() - 1);
    // A BSON string's size counts its terminator, which the length above leaves out, so a zero
    // byte found here is part of the text: "b\0c" has size 4 and 3 bytes are searched.
    if (toText.find('\0') != StringData::npos) {
        return Status(ErrorCode::BadValue,
                      "The 'to' field for $rename must not contain a null byte: " +
                          modExpr.toString());
    }

    _fromPath.parse(modExpr.fieldNameSlice());
    Status status = pathsupport::isUpdatable(_fromPath);
    if (!status.isOK())
        return status;

    _toPath.parse(toText);
    status = pathsupport::isUpdatable(_toPath);
    if (!status.isOK())
        return status;

    if (pathsEqual(_fromPath, _toPath)) {
        return Status(ErrorCode::BadValue,
                      "The source and target field for $rename must differ: " +
                          modExpr.toString());
    }
    // Both directions matter: 'a' to 'a.b' would put the value inside the field being removed, and
    // 'a.b' to 'a' would replace the object that holds the source.
    if (_fromPath.isPrefixOf(_toPath) || _toPath.isPrefixOf(_fromPath)) {
        return Status(ErrorCode::BadValue,
                      "The source and target field for $rename must not be on the same path: " +
                          modExpr.toString());
    }

    std::size_t dollarIndex = 0;
    if (pathsupport::isPositional(_fromPath, &dollarIndex)) {
        return Status(ErrorCode::BadValue, "The source field for $rename may not be dynamic: " +
                                               _fromPath.dottedField().toString());
    }
    if (pathsupport::isPositional(_toPath, &dollarIndex)) {
        return Status(ErrorCode::BadValue,
                      "The destination field for $rename may not be dynamic: " +
                          _toPath.dottedField().toString());
    }

    if (positional)
        *positional = false;
    return Status::OK();
}

Status ModifierRename::prepare(Element root, StringData, ExecInfo* execInfo) {
    // Replacing the state first drops elements of an earlier document; if this call returns before
    // it records a source, log sees an invalid one.
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;

    std::size_t fromIdxFound = 0;
    Element fromFound;
    Status status = pathsupport::findLongestPrefix(_fromPath, root, &fromIdxFound, &fromFound);
    if (!status.isOK()) {
        execInfo->noOp = true;
        return status.code() == ErrorCode::PathNotViable ? status : Status::OK();
    }
    // A prefix shorter than the path means the source is missing: 'a.x' in {a: {b: 1}} stops at
    // index 0, while the last part has index 1.
    if (fromIdxFound != _fromPath.numParts() - 1) {
        execInfo->noOp = true;
        return Status::OK();
    }
    state.fromElemFound = fromFound;

    // Starting at the parent lets the source itself be an array.
    status = refuseArrayAncestor(fromFound.parent(), "source", _fromPath, state.doc);
    if (!status.isOK())
        return status;

    status = pathsupport::findLongestPrefix(_toPath, root, &state.toIdxFound, &state.toElemFound);
    // With not even the first part present, the invalid element makes the array check below pass
    // and apply skip its removal step.
    if (status.code() == ErrorCode::NonExistentPath) {
        state.toIdxFound = 0;
        state.toElemFound = Element();
    } else if (!status.isOK()) {
        return status;
    }

    // An existing destination is replaced, so only its ancestors count; a
    // partly existing path gets the new field inside the deepest part found.
    Element toCheck = state.toElemFound;
    // For 'a' in {a: [1]} index 0 is the last part, so the check moves up to the root and passes;
    // for 'a.5' index 0 is not the last part, so the array 'a' itself is refused.
    if (toCheck.ok() && state.toIdxFound == _toPath.numParts() - 1)
        toCheck = toCheck.parent();
    status = refuseArrayAncestor(toCheck, "destination", _toPath, state.doc);
    if (!status.isOK())
        return status;

    // These point at members of this object, so the modifier must outlive their use.
    execInfo->fieldRef[0] = &_fromPath;
    execInfo->fieldRef[1] = &_toPath;
    execInfo->noOp = false;
    return Status::OK();
}

// Needs a prepare that returned OK with noOp false: the recorded source is used without a check.
Status ModifierRename::apply() const {
    PreparedState& state = *_preparedState;

    Element source = state.fromElemFound;
    Status status = source.remove();
    if (!status.isOK())
        return status;

    Element existingDestination = state.toElemFound;
    // Removing the old destination instead of overwriting it makes the moved field the last one:
    // 'a' to 'b' turns {b: 2, a: 1, c: 3} into {c: 3, b: 1}.
    if (existingDestination.ok() && state.toIdxFound == _toPath.numParts() - 1) {
        status = existingDestination.remove();
        if (!status.isOK())
            return status;
    }

    Element moved = state.doc.makeElementWithNewFieldName(
        _toPath.getPart(_toPath.numParts() - 1), source);
    if (!moved.ok())
        return Status(ErrorCode::InternalError, "can't create new element");

    // Looked up again because a destination removed above leaves its parent as the deepest
    // existing part. For 'b.c' in {b: {e: 2}} this finds b at index 0, so creation starts at part
    // 1; with nothing found it starts at part 0 in the root.
    std::size_t idxFound = 0;
    Element elemFound;
    status = pathsupport::findLongestPrefix(_toPath, state.doc.root(), &idxFound, &elemFound);
    std::size_t idxFirst = idxFound + 1;
    if (status.code() == ErrorCode::NonExistentPath || !elemFound.ok()) {
        elemFound = state.doc.root();
        idxFirst = 0;
    }
    return pathsupport::createPathAt(_toPath, idxFirst, elemFound, moved);
}

Status ModifierRename::log(LogBuilder* logBuilder) const {
    if (!_preparedState || !_preparedState->fromElemFound.ok())
        return Status::OK();

    // The entry is named by the full dotted path, such as 'b.c', where apply uses only the last
    // part.
    Element setEntry = logBuilder->getDocument().makeElementWithNewFieldName(
        _toPath.dottedField(), _preparedState->fromElemFound);
    if (!setEntry.ok())
        return Status(ErrorCode::InternalError, "cannot create details for $rename mod");

    Status status = logBuilder->addToSets(setEntry);
    if (!status.isOK())
        return status;
    return logBuilder->addToUnsets(_fromPath.dottedField());
}

}  // namespace telvo
