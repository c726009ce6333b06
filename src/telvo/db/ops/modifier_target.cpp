/*
 * Carries out the path work that single-path modifiers share, from parsing to logging. init must
 * succeed first, then prepare fills a LocatedTarget, and the const methods use that together with
 * the stored path to change the document. setOrCreate either overwrites the field that was found
 * or makes a detached element and hands it to createField.
 */
#include "telvo/db/ops/modifier_target.h"

#include <string>

#include "telvo/bson/safe_num.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

Status ModifierTarget::init(const BSONElement& modExpr, bool* positional) {
    return pathsupport::parseModifierPath(modExpr, &_path, &_posDollar, positional);
}

Status ModifierTarget::prepare(Element root, StringData matchedField, LocatedTarget* located,
                               ModifierInterface::ExecInfo* execInfo) {
    Status status =
        pathsupport::findTarget(&_path, _posDollar, matchedField, root, &located->idxFound, &located->elemFound);
    if (!status.isOK())
        return status;
    // execInfo receives a pointer to this object's own path, so the target must outlive its use.
    // After a failed lookup the entry is left as it was.
    execInfo->fieldRef[0] = &_path;
    return Status::OK();
}

Status ModifierTarget::createField(const LocatedTarget& located, Element newField) const {
    // Nothing exists yet, so all parts are created from index 0 under the root.
    if (!located.elemFound.ok())
        return pathsupport::createPathAt(_path, 0, located.doc.root(), newField);
    // idxFound already exists, so creation starts one part deeper: for "a.b.c" on {a: {}},
    // idxFound is 0 and parts 1 and 2 are made under a.
    return pathsupport::createPathAt(_path, located.idxFound + 1, located.elemFound, newField);
}

Status ModifierTarget::setOrCreate(const LocatedTarget& located, const SafeNum& value) const {
    if (wholePathExists(located)) {
        // located is const, so the setter is called on a copy of the element handle, which refers
        // to the same field.
        Element field = located.elemFound;
        return field.setValueSafeNum(value);
    }
    Element newField = located.doc.makeElementSafeNum(lastPart(), value);
    if (!newField.ok())
        return Status(ErrorCode::InternalError, "can't create new element");
    return createField(located, newField);
}

Status ModifierTarget::setOrCreate(const LocatedTarget& located, const BSONElement& value) const {
    if (wholePathExists(located)) {
        Element field = located.elemFound;
        return field.setValueBSONElement(value);
    }
    Element newField = located.doc.makeElementWithNewFieldName(lastPart(), value);
    if (!newField.ok())
        return Status(ErrorCode::InternalError, "can't create new element");
    return createField(located, newField);
}

Status ModifierTarget::logNumber(LogBuilder* logBuilder, const SafeNum& value,
                                 StringData operatorName) const {
    const StringData dottedPath = _path.dottedField();
    const BSONType type = value.type();
    // Only these three number types reach the log; another type returns the error before the log
    // builder is touched.
    if (type != NumberDouble && type != NumberInt && type != NumberLong) {
        return Status(ErrorCode::InternalError,
                      "Could not append entry to " + operatorName.toString() +
                          " oplog entry: set '" + dottedPath.toString() + "' -> " +
                          value.debugString());
    }
    return logBuilder->addToSets(dottedPath, value);
}

std::string idElementText(MutableDocument& doc) {
    return doc.root().findFirstChildNamed("_id").toString();
}

}  // namespace telvo
