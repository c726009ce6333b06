// The extraction functions: read one typed field, by its exact top-level
// name, out of a document into an out parameter, and report a missing or
// mistyped field as a Status: NoSuchKey, TypeMismatch or BadValue with a
// reason that names the field and the types.
//
// Stateless: every function may run on any thread over the caller's values.
#pragma once

#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// Any type; NoSuchKey leaves *out untouched.
Status bsonExtractField(const BSONObj& object, StringData fieldName, BSONElement* out);

// The given type; on TypeMismatch *out still holds the element found.
Status bsonExtractTypedField(const BSONObj& object, StringData fieldName, BSONType type, BSONElement* out);

Status bsonExtractBooleanField(const BSONObj& object, StringData fieldName, bool* out);

// A Bool or the truth of a number (NaN is true); the default when absent.
Status bsonExtractBooleanFieldWithDefault(const BSONObj& object, StringData fieldName, bool defaultValue,
                                          bool* out);

Status bsonExtractStringField(const BSONObj& object, StringData fieldName, std::string* out);

// The default only when absent: a present field of another type fails.
Status bsonExtractStringFieldWithDefault(const BSONObj& object, StringData fieldName, StringData defaultValue,
                                         std::string* out);

// A number whose value is exactly a 64-bit integer (3.0 is, 1.5, NaN and
// 2^63 are not: BadValue).
Status bsonExtractIntegerField(const BSONObj& object, StringData fieldName, long long* out);

Status bsonExtractIntegerFieldWithDefault(const BSONObj& object, StringData fieldName, long long defaultValue,
                                          long long* out);

}  // namespace telvo
