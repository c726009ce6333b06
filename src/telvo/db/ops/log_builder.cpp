/*
 * Builds an update's log entry, which is either $set and $unset sections or one whole replacement
 * object, never both. Numbers passed by name wait in fixed arrays at first, and if nothing else is
 * logged, logObject() writes them straight to BSON without touching the mutable document. Any
 * other entry, or a call to getDocument(), first moves the waiting numbers into the document, and
 * from then on everything goes there. Sections are made on first use under the log root, which
 * also serves as the replacement slot until a section claims it.
 */
#include "telvo/db/ops/log_builder.h"

#include <cstring>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {
constexpr char kSet[] = "$set";
constexpr char kUnset[] = "$unset";

// appendNumber() relies on this check: with other types refused before they are queued, its
// default case only meets NumberLong.
bool isLoggableNumber(const SafeNum& val) {
    return val.type() == NumberDouble || val.type() == NumberInt || val.type() == NumberLong;
}

Status unloggableNumber(StringData name, const SafeNum& val) {
    return Status(ErrorCode::InternalError,
                  "Could not create new '" + name.toString() + "' SafeNum from " + val.debugString());
}

// name: val as the document's element of the number holds it.
void appendNumber(BSONObjBuilder& b, StringData name, const SafeNum& val) {
    switch (val.type()) {
        case NumberDouble:
            b.append(name, val.asDouble());
            break;
        case NumberInt:
            b.append(name, val.asInt());
            break;
        default:
            b.append(name, val.asLongLong());
            break;
    }
}
}  // namespace

// The replacement slot is the root itself, so the same element later holds either the sections or
// the replacement's fields.
LogBuilder::LogBuilder(Element logRoot)
    : _logRoot(logRoot),
      _objectReplacementAccumulator(logRoot),
      _setAccumulator(),
      _unsetAccumulator() {}

MutableDocument& LogBuilder::getDocument() {
    // While numbers wait, no replacement slot was handed out, so their
    // section can always be made.
    const Status written = writePending();
    verify(written.isOK());
    return _logRoot.getDocument();
}

Status LogBuilder::writePending() {
    if (!_numbersOnly)
        return Status::OK();
    // Cleared before the loop because addToSets() comes back here through addToSection(); with the
    // flag still set, the calls would recurse without end. It is never set again, so the name
    // buffer is not reused.
    _numbersOnly = false;
    MutableDocument& doc = _logRoot.getDocument();
    for (std::size_t i = 0; i < _pendingCount; ++i) {
        const PendingNumber& number = _pending[i];
        const StringData name(_pendingNames + number.nameOffset, number.nameSize);
        const Status status = addToSets(doc.makeElementSafeNum(name, number.value));
        if (!status.isOK())
            return status;
    }
    _pendingCount = 0;
    return Status::OK();
}

BSONObj LogBuilder::logObject() {
    // This path leaves the waiting numbers in place, so more can be added and the log read again.
    // For a = 1 and b = 2 it gives {$set: {a: 1, b: 2}}.
    if (_numbersOnly && _pendingCount > 0) {
        BSONObjBuilder log;
        BSONObjBuilder sets(log.subobjStart(kSet));
        for (std::size_t i = 0; i < _pendingCount; ++i) {
            const PendingNumber& number = _pending[i];
            appendNumber(sets, StringData(_pendingNames + number.nameOffset, number.nameSize), number.value);
        }
        // The inner object must be closed before the outer one is finished, as both write to the
        // same buffer.
        sets.done();
        return log.obj();
    }
    return getDocument().getObject();
}

Status LogBuilder::addToSection(Element newElt, Element* section, const char* sectionName) {
    const Status written = writePending();
    if (!written.isOK())
        return written;
    // The section is made only with its first entry, so a log without removals carries no empty
    // $unset.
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
        // The root now has a child, and a slot still pointing at it would look like a filled
        // replacement. Clearing it lets the other section be added later and makes
        // getReplacementObject() refuse.
        _objectReplacementAccumulator = Element();
    }
    return section->pushBack(newElt);
}

Status LogBuilder::addToSets(Element elemToSet) {
    return addToSection(elemToSet, &_setAccumulator, kSet);
}

Status LogBuilder::addCopyToSets(Element copy, StringData name, StringData sourceName,
                                 BSONType sourceType) {
    // Tested before addToSets(), so a failed copy does not open a $set section.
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
    if (!isLoggableNumber(val))
        return unloggableNumber(name, val);
    // The used bytes never exceed the buffer size, so the subtraction cannot wrap. With 5 bytes
    // used, the name "a.b" is copied to offset 5 and the count becomes 8.
    if (_numbersOnly && _pendingCount < kMaxPendingNumbers &&
        name.size() <= kPendingNameBytes - _pendingNameBytes) {
        std::memcpy(_pendingNames + _pendingNameBytes, name.rawData(), name.size());
        _pending[_pendingCount++] = PendingNumber{_pendingNameBytes, name.size(), val};
        _pendingNameBytes += name.size();
        return Status::OK();
    }
    // getDocument() moves the waiting numbers first, so they keep their place ahead of this one in
    // $set.
    Element number = getDocument().makeElementSafeNum(name, val);
    if (!number.ok())
        return unloggableNumber(name, val);
    return addToSets(number);
}

Status LogBuilder::addToUnsets(StringData path) {
    // The path is the field name and true merely fills the value: removing "a.b" logs {$unset:
    // {"a.b": true}}.
    Element removed = getDocument().makeElementBool(path, true);
    if (!removed.ok()) {
        return Status(ErrorCode::InternalError,
                      "Cannot create $unset oplog entry for path" + path.toString());
    }
    return addToSection(removed, &_unsetAccumulator, kUnset);
}

Status LogBuilder::getReplacementObject(Element* outElt) {
    // Waiting numbers become a $set section here, which clears the slot, so the next test refuses
    // the request.
    const Status written = writePending();
    if (!written.isOK())
        return written;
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

// A slot that was handed out but is still empty does not count as a replacement.
bool LogBuilder::hasObjectReplacement() const {
    return _objectReplacementAccumulator.ok() && _objectReplacementAccumulator.hasChildren();
}

}  // namespace telvo
