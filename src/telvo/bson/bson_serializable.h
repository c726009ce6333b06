// BSONSerializable: the interface of records that are written to and read
// back from BSON documents (explain records, sharding metadata, chunk
// versions). In the field-by-field records each field has an is-set flag;
// parseBSON fills the flags from a document, toBSON writes the set fields in
// the record's fixed order, and isValid says whether the required fields are
// set. A record whose value is not made of such fields says in its own header
// what its operations do.
//
// A record is a plain value used by one thread at a time.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONSerializable {
public:
    virtual ~BSONSerializable() = default;

    // True when every required field is set; otherwise false, and *errMsg
    // (when given) names the first missing field.
    virtual bool isValid(std::string* errMsg) const = 0;

    virtual BSONObj toBSON() const = 0;

    // Clears the record, then reads source; false, with the reason in
    // *errMsg when given, at the first field that cannot be read. Fields
    // read before it stay set.
    virtual bool parseBSON(const BSONObj& source, std::string* errMsg) = 0;

    // Unsets every field.
    virtual void clear() = 0;

    // The text form of toBSON's document.
    virtual std::string toString() const = 0;
};

}  // namespace telvo
