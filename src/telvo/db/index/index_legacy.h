// Index-type rules that live outside the access methods: how a new index's
// spec is adjusted for its type before it is stored, and what an index type
// changes on its collection once a build of it has finished.
//
// Called by index creation under the write lock of the collection's
// database.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Collection;

// A spec whose key pattern has the type "text" is rewritten by the text
// index's spec rules; any other spec comes back unchanged. The text rules
// come with text search; until then a text spec is kept as given.
BSONObj adjustSpecForType(const BSONObj& spec);

// A finished "text" index switches its collection to power-of-two record
// sizes; other types change nothing.
void afterIndexBuilt(Collection* collection, const BSONObj& keyPattern);

}  // namespace telvo
