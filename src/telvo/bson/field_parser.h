// FieldParser: reads one field described by a BSONField<T> out of a
// document (looked up by its exact top-level name) or from an element, and
// reports how it went as a FieldState; a present field of the wrong type
// writes "wrong type for '<name>' field, expected <word>, found <element>"
// into the caller's message string when one is given.
//
// Stateless: every operation may run on any thread over the caller's values.
#pragma once

#include <string>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

class FieldParser {
public:
    enum FieldState {
        FieldInvalid = 0,  // present with a type not accepted; out untouched
        FieldSet = 1,      // present; out holds its value
        FieldDefault = 2,  // absent; out holds the descriptor's default
        FieldNone = 3,     // absent without a default; out untouched
    };

#define TELVO_FIELD_PARSER_FORMS(Operation, T)                                                                \
    static FieldState Operation(const BSONObj& document, const BSONField<T>& field, T* out,                   \
                                std::string* errMsg = nullptr) {                                              \
        return Operation(document.getField(field.name()), field, out, errMsg);                                \
    }                                                                                                         \
    static FieldState Operation(const BSONElement& element, const BSONField<T>& field, T* out,                \
                                std::string* errMsg = nullptr);

    // Each type by its own BSON type only: Bool, Array, Object (owned
    // copies), Date, Timestamp, String, ObjectId, NumberInt, NumberLong.
    TELVO_FIELD_PARSER_FORMS(extract, bool)
    TELVO_FIELD_PARSER_FORMS(extract, BSONArray)
    TELVO_FIELD_PARSER_FORMS(extract, BSONObj)
    TELVO_FIELD_PARSER_FORMS(extract, Date_t)
    TELVO_FIELD_PARSER_FORMS(extract, OpTime)
    TELVO_FIELD_PARSER_FORMS(extract, std::string)
    TELVO_FIELD_PARSER_FORMS(extract, OID)
    TELVO_FIELD_PARSER_FORMS(extract, int)
    TELVO_FIELD_PARSER_FORMS(extract, long long)

    // Any of the three number types, converted (doubles truncated).
    TELVO_FIELD_PARSER_FORMS(extractNumber, int)
    TELVO_FIELD_PARSER_FORMS(extractNumber, long long)

    // Any type but Array, kept as an owned one-field document under the
    // empty name; the default is the default document's first element.
    TELVO_FIELD_PARSER_FORMS(extractIdValue, BSONObj)

#undef TELVO_FIELD_PARSER_FORMS
};

}  // namespace telvo
