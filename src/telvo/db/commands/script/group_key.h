// The key group gives a document by a key pattern, written from the
// document's own bytes.
#pragma once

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

}  // namespace telvo
