/*
 * Reads one element into a typed output and reports whether it was set, filled from the field's
 * default, absent, or of the wrong type. Each public overload supplies a type test, a word for the
 * error text and a conversion, and parseField makes the decision from these. The extract overloads
 * demand one exact type, while the extractNumber ones take any numeric type.
 */
#include "telvo/bson/field_parser.h"

#include "telvo/bson/message_stream.h"

namespace telvo {

namespace {

// The output is written for FieldSet and FieldDefault alone; after FieldNone or FieldInvalid it
// keeps its earlier value. The caller computes typeAccepted before the call, so it has a value
// even for an absent element.
template <class T, class Convert>
FieldParser::FieldState parseField(const BSONElement& element, const BSONField<T>& field, T* out,
                                   std::string* errMsg, bool typeAccepted, const char* expectedWord,
                                   Convert convert) {
    // Must come before the type test: extractIdValue accepts every type except Array, so an absent
    // element would otherwise count as a value and be converted.
    if (element.eoo()) {
        if (!field.hasDefault())
            return FieldParser::FieldNone;
        *out = field.getDefault();
        return FieldParser::FieldDefault;
    }
    // The conversion runs just for an accepted type, which lets the lambdas read the value bytes
    // without checking the type again.
    if (typeAccepted) {
        *out = convert(element);
        return FieldParser::FieldSet;
    }
    // The message is optional, and an absent field without a default leaves it untouched.
    if (errMsg) {
        *errMsg = MessageStream() << "wrong type for '" << field.name() << "' field, expected " << expectedWord
                                  << ", found " << element.toString(true, false);
    }
    return FieldParser::FieldInvalid;
}

bool isNumber(const BSONElement& e) {
    return e.isNumber();
}

}  // namespace

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<bool>& field, bool* out,
                                             std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == Bool, "boolean",
                      [](const BSONElement& e) { return e.boolean(); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<BSONArray>& field,
                                             BSONArray* out, std::string* errMsg) {
    // The embedded document is a view into the element's bytes, so an owned copy is taken to let
    // the result outlive the source document. The BSONObj overload does the same.
    return parseField(element, field, out, errMsg, element.type() == Array, "array",
                      [](const BSONElement& e) { return BSONArray(e.embeddedObject().getOwned()); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<BSONObj>& field,
                                             BSONObj* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == Object, "object",
                      [](const BSONElement& e) { return e.embeddedObject().getOwned(); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<Date_t>& field,
                                             Date_t* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == Date, "date",
                      [](const BSONElement& e) { return e.date(); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<OpTime>& field,
                                             OpTime* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == Timestamp, "timestamp",
                      [](const BSONElement& e) {
                          // The value is two little-endian 32-bit words, with the increment first
                          // and the seconds after it. OpTime takes the seconds first, hence the
                          // read at offset 4 before the one at 0.
                          return OpTime(BSONElement::readLittleEndian<std::uint32_t>(e.value() + 4),
                                        BSONElement::readLittleEndian<std::uint32_t>(e.value()));
                      });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<std::string>& field,
                                             std::string* out, std::string* errMsg) {
    // The stored size counts the terminating zero, so one is taken off. Passing the length keeps
    // inner zeros: a size of 4 for a, zero, b, zero gives a string of 3 bytes.
    return parseField(element, field, out, errMsg, element.type() == String, "string",
                      [](const BSONElement& e) { return std::string(e.valuestr(), e.valuestrsize() - 1); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<OID>& field, OID* out,
                                             std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == ObjectId, "OID",
                      [](const BSONElement& e) { return e.oid(); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<int>& field, int* out,
                                             std::string* errMsg) {
    // A NumberLong or NumberDouble is FieldInvalid here even if its value would fit an int;
    // extractNumber is the lenient form.
    return parseField(element, field, out, errMsg, element.type() == NumberInt, "integer",
                      [](const BSONElement& e) { return e.numberInt(); });
}

FieldParser::FieldState FieldParser::extract(const BSONElement& element, const BSONField<long long>& field,
                                             long long* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, element.type() == NumberLong, "long",
                      [](const BSONElement& e) { return e.numberLong(); });
}

FieldParser::FieldState FieldParser::extractNumber(const BSONElement& element, const BSONField<int>& field,
                                                   int* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, isNumber(element), "number",
                      [](const BSONElement& e) { return e.numberInt(); });
}

FieldParser::FieldState FieldParser::extractNumber(const BSONElement& element, const BSONField<long long>& field,
                                                   long long* out, std::string* errMsg) {
    return parseField(element, field, out, errMsg, isNumber(element), "number",
                      [](const BSONElement& e) { return e.numberLong(); });
}

// The result is a document with the id as its single field under an empty name, so ids compare and
// store alike whatever the field was called. An id of 7 in "_id" gives { "": 7 }.
FieldParser::FieldState FieldParser::extractIdValue(const BSONElement& element, const BSONField<BSONObj>& field,
                                                    BSONObj* out, std::string* errMsg) {
    // Handled here because parseField would hand out the default document unchanged, with its own
    // field name. An absent element without a default goes on to parseField and returns FieldNone.
    if (element.eoo() && field.hasDefault()) {
        *out = field.getDefault().firstElement().wrapWithName("");
        return FieldDefault;
    }
    return parseField(element, field, out, errMsg, element.type() != Array, "id",
                      [](const BSONElement& e) { return e.wrapWithName(""); });
}

}  // namespace telvo
