// The last steps of every client insert, which the insert message and the
// batch executor's insert both take: a prepared document goes into its
// collection and its insert is reported to the write listeners; an index
// document sent to a "system.indexes" namespace builds its index and is
// reported as that insert. What comes before (the checks, the preparation,
// finding the collection) and how a failure reaches the client stay each
// road's own.
//
// The caller holds the write lock of the namespace and a context on its
// database, on the writing thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"

namespace telvo {

class Collection;

// Stores doc, prepared by fixDocumentForInsert, in collection with the
// storage quota enforced, and reports its insert into ns. A refused store is
// its status, with nothing reported; a write listener's refusal is thrown,
// the record deleted again (logInsert).
Status insertDocumentAndReport(Collection* collection, const std::string& ns, const BSONObj& doc);

// Builds in collection the index indexDoc describes, interruptible as
// mayInterrupt says, and reports the insert of indexDoc into ns, the
// "system.indexes" namespace it was sent to. True when it built the index;
// false, with nothing reported, when the index exists already; the status
// of any other refusal.
StatusWith<bool> createIndexAndReport(Collection* collection,
                                      const std::string& ns,
                                      const BSONObj& indexDoc,
                                      bool mayInterrupt);

}  // namespace telvo
