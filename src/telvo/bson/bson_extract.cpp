/*
 * Reads single fields out of a document and turns each outcome into a Status. The lookup happens
 * in bsonExtractField, and the typed, boolean, string and integer readers add their checks of type
 * and value to it. The plain boolean and string readers go through bsonExtractTypedField, while
 * the integer reader and the defaulting boolean reader test the element's type themselves because
 * they take more than one. These scalar readers assign to the caller's variable only on success or
 * when a default applies, so a failed call leaves it as it was.
 */
#include "telvo/bson/bson_extract.h"

#include <cmath>

#include "telvo/bson/message_stream.h"

namespace telvo {

namespace {

std::string quoted(StringData name) {
    return '"' + name.toString() + '"';
}

Status wrongType(const std::string& reason) {
    return Status(ErrorCode::TypeMismatch, reason);
}

// The plain form, with the default taking the place of a missing field only.
template <class T, class D, class Extract>
Status withDefault(Extract extract, const D& defaultValue, T* out) {
    // The extractor writes *out itself on success, so only the missing field is left to handle
    // here. Any other failure, such as BadValue for 0.5 read as an integer, passes through to the
    // caller.
    Status status = extract();
    if (status.code() == ErrorCode::NoSuchKey) {
        *out = T(defaultValue);
        return Status::OK();
    }
    return status;
}

}  // namespace

Status bsonExtractField(const BSONObj& object, StringData fieldName, BSONElement* out) {
    const BSONElement element = object.getField(fieldName);
    // An element with eoo() set means that no such field was found. A field holding null is
    // present and is returned like any other.
    if (element.eoo())
        return Status(ErrorCode::NoSuchKey, "Missing expected field " + quoted(fieldName));
    *out = element;
    return Status::OK();
}

Status bsonExtractTypedField(const BSONObj& object, StringData fieldName, BSONType type, BSONElement* out) {
    // Writes *out before the type is compared, which is why readers that must leave their own
    // output alone on a mismatch pass a local element.
    Status status = bsonExtractField(object, fieldName, out);
    if (!status.isOK())
        return status;
    if (out->type() != type)
        return wrongType(MessageStream() << quoted(fieldName) << " had the wrong type. Expected "
                                         << typeName(type) << ", found " << typeName(out->type()));
    return Status::OK();
}

Status bsonExtractBooleanField(const BSONObj& object, StringData fieldName, bool* out) {
    BSONElement element;
    Status status = bsonExtractTypedField(object, fieldName, Bool, &element);
    if (status.isOK())
        *out = element.boolean();
    return status;
}

Status bsonExtractBooleanFieldWithDefault(const BSONObj& object, StringData fieldName, bool defaultValue,
                                          bool* out) {
    BSONElement element;
    Status status = bsonExtractField(object, fieldName, &element);
    if (status.code() == ErrorCode::NoSuchKey) {
        *out = defaultValue;
        return Status::OK();
    }
    if (!status.isOK())
        return status;
    // Tested before the value is read, because only these types have a truth value here; null is
    // present, so it fails and does not get the default.
    if (!element.isNumber() && element.type() != Bool)
        return wrongType(MessageStream() << "Expected boolean or number type for field " << quoted(fieldName)
                                         << ", found " << typeName(element.type()));
    // A number is true unless it is 0, so NaN is true.
    *out = element.type() == Bool ? element.boolean() : element.numberDouble() != 0;
    return Status::OK();
}

Status bsonExtractStringField(const BSONObj& object, StringData fieldName, std::string* out) {
    BSONElement element;
    Status status = bsonExtractTypedField(object, fieldName, String, &element);
    if (status.isOK())
        *out = element.str();
    return status;
}

Status bsonExtractStringFieldWithDefault(const BSONObj& object, StringData fieldName, StringData defaultValue,
                                         std::string* out) {
    return withDefault([&] { return bsonExtractStringField(object, fieldName, out); }, defaultValue.toString(),
                       out);
}

Status bsonExtractIntegerField(const BSONObj& object, StringData fieldName, long long* out) {
    BSONElement element;
    Status status = bsonExtractField(object, fieldName, &element);
    if (!status.isOK())
        return status;
    long long result;
    bool exact;
    switch (element.type()) {
        case NumberDouble: {
            // 2^63 is the double nearest to the largest 64-bit integer; it and
            // everything beyond either end is no 64-bit integer at all, and
            // converting it would be undefined.
            static constexpr double kTwoToThe63 = 9223372036854775808.0;
            const double value = element.numberDouble();
            // Must come before the cast. The lower test is < and not <=, since -2^63 is itself a
            // 64-bit integer, while 2^63 is one too large.
            if (std::isnan(value) || value >= kTwoToThe63 || value < -kTwoToThe63) {
                exact = false;
                result = 0;
            } else {
                // The cast drops any fraction, so converting back shows whether something was
                // lost: 1.5 becomes 1, then 1.0, which differs, while 3.0 comes back equal.
                result = static_cast<long long>(value);
                exact = static_cast<double>(result) == value;
            }
            break;
        }
        case NumberInt:
        case NumberLong:
            result = element.numberLong();
            exact = true;
            break;
        // Bool ends here as well: this reader does not take true as 1.
        default:
            return wrongType(MessageStream() << "Expected field " << quoted(fieldName)
                                             << " to have numeric type, but found " << typeName(element.type()));
    }
    if (!exact)
        return Status(ErrorCode::BadValue,
                      MessageStream() << "Expected field " << quoted(fieldName)
                                      << " to have a value exactly representable as a 64-bit integer, but found "
                                      << element.toString(true, false));
    *out = result;
    return Status::OK();
}

Status bsonExtractIntegerFieldWithDefault(const BSONObj& object, StringData fieldName, long long defaultValue,
                                          long long* out) {
    return withDefault([&] { return bsonExtractIntegerField(object, fieldName, out); }, defaultValue, out);
}

}  // namespace telvo
