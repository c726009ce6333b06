/*
 * Validates the argument once in init, reducing it to a Date or Timestamp choice, and reads the
 * clock only in apply. prepare locates the field, apply creates it if needed, stores the time and
 * records the stored element in the prepared state, and log copies the value from there. log
 * therefore has to follow apply to report the new time.
 */
#include "telvo/db/ops/modifier_current_date.h"

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/optime.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

constexpr char kTypeFieldName[] = "$type";

}  // namespace

ModifierCurrentDate::ModifierCurrentDate() = default;

ModifierCurrentDate::~ModifierCurrentDate() = default;

Status ModifierCurrentDate::init(const BSONElement& modExpr, const Options& /*opts*/,
                                 bool* positional) {
    Status status = _target.init(modExpr, positional);
    if (!status.isOK())
        return status;

    if (modExpr.type() == Bool) {
        // Any boolean, false included, asks for a Date.
        _typeIsDate = true;
        return Status::OK();
    }

    if (modExpr.type() != Object) {
        return Status(ErrorCode::BadValue,
                      std::string(typeName(modExpr.type())) +
                          " is not valid type for $currentDate. Please use a boolean ('true') "
                          "or a $type expression ({$type: 'timestamp/date'}).");
    }

    const BSONObj argObj = modExpr.embeddedObject();
    const BSONElement typeElem = argObj.getField(kTypeFieldName);
    // A missing $type or one that is not a string becomes empty text, so it fails the same check
    // as an unknown name. The match is case sensitive: 'Date' is refused.
    const std::string typeText = typeElem.type() == String ? typeElem.str() : std::string();
    const bool isDate = typeText == "date";
    const bool isTimestamp = typeText == "timestamp";
    if (!isDate && !isTimestamp) {
        return Status(ErrorCode::BadValue,
                      "The '$type' string field is required to be 'date' or 'timestamp': "
                      "{$currentDate: {field : {$type: 'date'}}}");
    }
    _typeIsDate = isDate;

    // $type is known to be valid here, so what remains is to refuse extra fields: {$type: 'date',
    // x: 1} fails on the count, {x: 1, $type: 'date'} already on the first name.
    if (argObj.firstElement().fieldNameSlice() != kTypeFieldName || argObj.nFields() != 1) {
        return Status(ErrorCode::BadValue,
                      "The only valid field of the option is '$type': "
                      "{$currentDate: {field : {$type: 'date/timestamp'}}}; arg: " +
                          argObj.toString());
    }
    return Status::OK();
}

Status ModifierCurrentDate::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<LocatedTarget>(root.getDocument());
    return _target.prepare(root, matchedField, _preparedState.get(), execInfo);
}

Status ModifierCurrentDate::apply() const {
    LocatedTarget& state = *_preparedState;
    Element target = state.elemFound;
    if (!_target.wholePathExists(state)) {
        // The new element starts with an empty value of the right type; the real time is set
        // below, on the same path that existing fields take.
        target = _typeIsDate ? state.doc.makeElementDate(_target.lastPart(), Date_t())
                             : state.doc.makeElementTimestamp(_target.lastPart(), OpTime());
        if (!target.ok())
            return Status(ErrorCode::InternalError, "can't create new element");
        Status status = _target.createField(state, target);
        if (!status.isOK())
            return status;
    }

    Status status = Status::OK();
    if (_typeIsDate) {
        status = target.setValueDate(jsTime());
    } else {
        // The lock is held until the timestamp is stored, not just while it is issued, so no other
        // holder of this mutex can issue a later one in between.
        mutex::Guard generatorLock(OpTime::generatorMutex());
        status = target.setValueTimestamp(OpTime::now(generatorLock));
    }
    if (!status.isOK())
        return status;

    // Mark the full path as found, also when the field was just created, because log tests the
    // path and reads elemFound. For b.c, with two parts, idxFound becomes 1.
    state.elemFound = target;
    state.idxFound = _target.path().numParts() - 1;
    return Status::OK();
}

Status ModifierCurrentDate::log(LogBuilder* logBuilder) const {
    const LocatedTarget& state = *_preparedState;
    if (!_target.wholePathExists(state))
        return Status::OK();
    return logBuilder->addToSetsWithNewFieldName(_target.path().dottedField(), state.elemFound);
}

}  // namespace telvo
