// What the catalog document types (the type_*.h records of the config
// collections) share: a field's value with its is-set flag, reading it
// through the field's descriptor, writing it under the descriptor's name,
// the three accessors of a field, the missing-field message and the rules
// of a key range [min, max).
//
// Plain functions and values over the caller's records; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"

namespace telvo::catalog_type {

// One field of a record: its value counts only while isSet holds. A stored
// document or array is owned by the record; copies of the record share it.
template <typename T>
struct Flagged {
    T value{};
    bool isSet = false;

    void set(const T& newValue) {
        if constexpr (std::is_base_of_v<BSONObj, T>)
            value = T(newValue.getOwned());
        else
            value = newValue;
        isSet = true;
    }
};

// The three accessors of a field of a record: set<Name> stores a value and
// marks the field set, get<Name> gives the value (its cleared value while
// not set), is<Name>Set tells the flag.
#define TELVO_CATALOG_FIELD(Name, T, member)          \
    void set##Name(const T& value) {                   \
        member.set(value);                             \
    }                                                  \
    const T& get##Name() const {                       \
        return member.value;                           \
    }                                                  \
    bool is##Name##Set() const {                       \
        return member.isSet;                           \
    }

// What every record does alike: clear() gives the cleared state (the
// members' own initial values), cloneTo(other) makes other a copy sharing
// the documents, toString() is the text form of toBSON().
#define TELVO_CATALOG_RECORD(Type)                   \
    void clear() {                                   \
        *this = Type();                              \
    }                                                \
    void cloneTo(Type* other) const {                \
        *other = *this;                              \
    }                                                \
    std::string toString() const {                   \
        return toBSON().toString();                  \
    }

// The result of an extraction into out: present marks the field set;
// absent leaves the flag (the value may hold the descriptor's default);
// a wrong type is false, with the extraction's message already written.
template <typename T>
bool settle(FieldParser::FieldState state, Flagged<T>* out) {
    if (state == FieldParser::FieldSet)
        out->isSet = true;
    return state != FieldParser::FieldInvalid;
}

// Reads field of source by its own element type only.
template <typename T>
bool readField(const BSONObj& source, const BSONField<T>& field, Flagged<T>* out, std::string* errMsg) {
    return settle(FieldParser::extract(source, field, &out->value, errMsg), out);
}

// Reads field of source from any number type.
template <typename T>
bool readNumberField(const BSONObj& source, const BSONField<T>& field, Flagged<T>* out, std::string* errMsg) {
    return settle(FieldParser::extractNumber(source, field, &out->value, errMsg), out);
}

// Each value kind under the element type it is written as.
inline void appendValue(BSONObjBuilder& builder, StringData name, const std::string& value) {
    builder.append(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, bool value) {
    builder.append(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, const BSONObj& value) {
    builder.append(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, const BSONArray& value) {
    builder.appendArray(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, Date_t value) {
    builder.appendDate(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, const OID& value) {
    builder.append(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, int value) {
    builder.append(name, value);
}
inline void appendValue(BSONObjBuilder& builder, StringData name, long long value) {
    builder.append(name, value);
}

template <typename T>
void appendIfSet(BSONObjBuilder& builder, const BSONField<T>& field, const Flagged<T>& member) {
    if (member.isSet)
        appendValue(builder, field.name(), member.value);
}

// False, with message in *errMsg when one is given.
bool fail(std::string* errMsg, const std::string& message);

// "missing <name> field", and false.
bool missingField(std::string* errMsg, const std::string& name);

// A required field: its document name and whether it is set.
struct Required {
    std::string name;
    bool isSet;
};
template <typename T>
Required required(const BSONField<T>& field, const Flagged<T>& member) {
    return Required{field.name(), member.isSet};
}

// True when every field is set; else the missing-field message of the first
// that is not, and false.
bool allSet(std::initializer_list<Required> fields, std::string* errMsg);

// The rules of a key range [min, max): the same number of top-level fields,
// the same field names position by position (byte for byte), and min below
// max, field names compared. False with the first broken rule's message.
bool validKeyRange(const BSONObj& min, const BSONObj& max, std::string* errMsg);

}  // namespace telvo::catalog_type
