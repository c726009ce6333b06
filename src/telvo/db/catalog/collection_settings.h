// The stored copies of a collection's settings that live outside its
// NamespaceDetails entry: the user flags repeated in the collection's
// document of "<db>.system.namespaces" (its "options.flags"), and the
// "expireAfterSeconds" option of an index's spec document in
// "<db>.system.indexes". Both are changed under the database's write lock,
// every write declared to the journal.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

class Collection;
class Database;
class IndexDescriptor;

// Writes the user flags of ns's entry into "options.flags" of its document
// in the database's system.namespaces collection; nothing when there is no
// such document.
void syncUserFlags(Database* db, StringData ns);

// Overwrites the number "expireAfterSeconds" of the index's stored spec in
// place: it keeps its own numeric type (a 32-bit integer gets the value
// truncated toward zero). The collection's cached catalog is dropped, so
// collection and descriptor are not to be used afterwards. Failed
// assertion when the spec has no numeric "expireAfterSeconds".
void updateExpireAfterSeconds(Collection* collection, const IndexDescriptor* descriptor, long long newExpireSecs);

}  // namespace telvo
