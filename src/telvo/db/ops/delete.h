// Removing the documents of a collection that match a pattern. The caller
// holds the database's write lock and a Client::Context on the namespace.
// Unless god is set or the pattern holds $atomic / $isolated, the runner
// that finds the documents may yield the lock between removals; it stays
// registered with the collection for the whole delete, so removals and
// moves made meanwhile reach it.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// Answers the number of documents removed; 0 when the collection does not
// exist. justOne stops after the first removal. logOp reports each removal
// to the replication observer as a "d" entry whose pattern is the removed
// document's {_id: ...}, or the whole removed document when it has no _id,
// so that a replica can find it. god (an internal caller) lifts the checks
// on the namespace and the yielding.
//
// User assertions: 12050 a system namespace clients may not write, 10100 a
// "$" in the namespace (both unless god), 10101 a capped collection, 17218
// a pattern that cannot be canonicalized, 17219 no runner for it. Removals
// made before an exception stay made.
long long deleteObjects(StringData ns, BSONObj pattern, bool justOne, bool logOp = false, bool god = false);

// Removes the document stored at record, which the caller found under the
// lock it still holds, with the checks, assertions (but 17218 and 17219) and
// report to replication of deleteObjects. Answers 1, or 0 when the
// collection does not exist.
long long deleteObjectAt(StringData ns, const DiskLoc& record, bool logOp = false, bool god = false);

}  // namespace telvo
