#include "telvo/db/ops/log_builder.h"

#include <string>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"

namespace telvo {

namespace {
constexpr char kSet[] = "$set";
constexpr char kUnset[] = "$unset";
}  // namespace

LogBuilder::LogBuilder(Element logRoot)
    : _logRoot(logRoot),
      _objectReplacementAccumulator(logRoot),
      _setAccumulator(),
      _unsetAccumulator() {}

Status LogBuilder::addToSection(Element newElt, Element* section, const char* sectionName) {
    if (!section->ok()) {
        if (hasObjectReplacement()) {
            return Status(ErrorCode::IllegalOperation,
                          "LogBuilder: Invalid attempt to add a $set/$unset entry"
                          "to a log with an existing object replacement");
        }
        MutableDocument& doc = _logRoot.getDocument();
        Element created = doc.makeElementObject(sectionName);
        if (!created.ok()) {
            return Status(ErrorCode::InternalError,
                          "LogBuilder: failed to construct Object Element for $set/$unset");
        }
        Status status = _logRoot.pushBack(created);
        if (!status.isOK())
            return status;
        *section = created;
        _objectReplacementAccumulator = Element();
    }
    return section->pushBack(newElt);
}

Status LogBuilder::addToSets(Element elemToSet) {
    return addToSection(elemToSet, &_setAccumulator, kSet);
}

Status LogBuilder::addCopyToSets(Element copy, StringData name, StringData sourceName,
                                 BSONType sourceType) {
    if (!copy.ok()) {
        return Status(ErrorCode::InternalError,
                      "Could not create new '" + name.toString() +
                          "' element from existing element '" + sourceName.toString() +
                          "' of type " + typeName(sourceType));
    }
    return addToSets(copy);
}

Status LogBuilder::addToSetsWithNewFieldName(StringData name, Element val) {
    return addCopyToSets(getDocument().makeElementWithNewFieldName(name, val), name,
                         val.getFieldName(), val.getType());
}

Status LogBuilder::addToSetsWithNewFieldName(StringData name, const BSONElement& val) {
    return addCopyToSets(getDocument().makeElementWithNewFieldName(name, val), name,
                         val.fieldNameSlice(), val.type());
}

Status LogBuilder::addToSets(StringData name, const SafeNum& val) {
    Element number = getDocument().makeElementSafeNum(name, val);
    if (!number.ok()) {
        return Status(ErrorCode::InternalError, "Could not create new '" + name.toString() +
                                                    "' SafeNum from " + val.debugString());
    }
    return addToSets(number);
}

Status LogBuilder::addToUnsets(StringData path) {
    Element removed = getDocument().makeElementBool(path, true);
    if (!removed.ok()) {
        return Status(ErrorCode::InternalError,
                      "Cannot create $unset oplog entry for path" + path.toString());
    }
    return addToSection(removed, &_unsetAccumulator, kUnset);
}

Status LogBuilder::getReplacementObject(Element* outElt) {
    if (!_objectReplacementAccumulator.ok()) {
        return Status(ErrorCode::IllegalOperation,
                      "LogBuilder: Invalid attempt to obtain the object replacement slot "
                      "for a log containing $set or $unset entries");
    }
    if (hasObjectReplacement()) {
        return Status(ErrorCode::IllegalOperation,
                      "LogBuilder: Invalid attempt to acquire the replacement object "
                      "in a log with existing object replacement data");
    }
    *outElt = _objectReplacementAccumulator;
    return Status::OK();
}

bool LogBuilder::hasObjectReplacement() const {
    return _objectReplacementAccumulator.ok() && _objectReplacementAccumulator.hasChildren();
}

}  // namespace telvo
