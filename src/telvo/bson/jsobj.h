// The BSON document layer in one include: element and document views,
// builders, validation, key orderings, the canonical comparison, the text and
// JSON renderings and the JSON reader, plus the process-wide constant
// documents the comparisons use.
#pragma once

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/message_stream.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/bson/ordering.h"
#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bson_json.h"
#include "telvo/bson/json.h"

namespace telvo {

// One Null element under the empty field name: the value a missing sort
// field compares as. Each constant document is built on first use (at the
// latest during static initialization), read-only afterwards and shared by
// all threads.
const BSONObj& nullKeyDocument();
// One Undefined element under the empty field name.
const BSONObj& undefinedKeyDocument();

// One MinKey (MaxKey) element under the empty field name: the ends of an
// open index bound. Fixed 7-byte images, shared like nullKeyDocument.
const BSONObj& minKeyDocument();
const BSONObj& maxKeyDocument();

}  // namespace telvo
