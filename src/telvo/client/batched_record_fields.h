// The field reading shared by the batched write records: a flagged field
// read through the typed extraction, and a failed parse's message. Internal
// to the batched request and response records.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"

namespace telvo::batched_records {

inline bool fail(std::string* errMsg, const std::string& message) {
    if (errMsg)
        *errMsg = message;
    return false;
}

// "wrong type for '<name>' field, expected vector array, found <element>".
inline std::string wrongListType(const std::string& name, const BSONElement& element) {
    return MessageStream() << "wrong type for '" << name << "' field, expected vector array, found "
                           << element.toString(true, false);
}

// Reads element into value and sets its flag; false on a wrong type. An
// absent element leaves both as they are.
template <typename T>
bool readFlagged(const BSONElement& element, const BSONField<T>& field, T* value, bool* isSet,
                 std::string* errMsg) {
    // An absent field reads as none or as its default, neither of which is
    // stored: nothing is parsed for it.
    if (element.eoo())
        return true;
    T read{};
    const FieldParser::FieldState state = FieldParser::extract(element, field, &read, errMsg);
    if (state == FieldParser::FieldInvalid)
        return false;
    if (state == FieldParser::FieldSet) {
        *value = read;
        *isSet = true;
    }
    return true;
}

// The same for the field of that name in source (its first occurrence).
template <typename T>
bool readFlagged(const BSONObj& source, const BSONField<T>& field, T* value, bool* isSet, std::string* errMsg) {
    return readFlagged(source.getField(field.name()), field, value, isSet, errMsg);
}

// As readFlagged, but an object is read as a view of element's bytes, which
// the caller keeps alive as long as value; anything else reads as there.
inline bool readFlaggedView(const BSONElement& element, const BSONField<BSONObj>& field, BSONObj* value,
                            bool* isSet, std::string* errMsg) {
    if (element.type() != Object)
        return readFlagged(element, field, value, isSet, errMsg);
    *value = element.embeddedObject();
    *isSet = true;
    return true;
}

}  // namespace telvo::batched_records
