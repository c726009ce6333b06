// The key group gives a document by a key pattern, written from the
// document's own bytes.
#pragma once

#include <vector>

#include "telvo/foundation/string_data.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"

namespace telvo {

// The key of doc by keyPattern, the document that
// doc.appendExtractedFields(builder, keyPattern, true) builds, written in
// keyBuffer (emptied first) and valid until its next use. A pattern field
// found whole among doc's fields is that field, whose bytes are copied as
// they are; a missing one without a dot in its name is null. A dotted name
// not found whole leaves the key to the extraction itself.
BSONObj writeGroupKey(const BSONObj& doc, const BSONObj& keyPattern, BufBuilder& keyBuffer);

// writeGroupKey by one key pattern for document after document: the
// pattern's field names are read once, when the writer is made. The writer
// views keyPattern's bytes, which must outlive it.
class GroupKeyWriter {
public:
    explicit GroupKeyWriter(const BSONObj& keyPattern);

    // writeGroupKey(doc, keyPattern, keyBuffer).
    BSONObj write(const BSONObj& doc, BufBuilder& keyBuffer) const;

private:
    struct Field {
        StringData name;
        bool dotted;
    };
    BSONObj _keyPattern;
    std::vector<Field> _fields;
};

}  // namespace telvo
