// Creation of a collection from its creation options, the document of the
// create command: {size, capped, max, $nExtents, autoIndexId, ...}. Every
// collection that is made explicitly (the create command, cloning, capped
// conversion, renaming, the profiler's and the oplog's collections, chunk
// migration) comes here: the namespace is checked, the collection is made in
// the current database with the initial extents the options ask for,
// its _id index and capped document limit are settled, and the creation is
// reported to the oplog writer when asked.
//
// The caller holds the write lock of the database and has a client context
// on it; nothing here locks.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Collection;

// False with errmsg "collection already exists" when it exists. An invalid
// namespace (no '.', or a collection part that is empty or holds a NUL or a
// '$', other than "local.oplog.rs" and "local.oplog.$main") is message
// assertion 10356. With createDefaultIndexes given, a due _id index is left
// to the caller, which the flag tells so.
bool createCollectionWithOptions(const std::string& ns,
                                 const BSONObj& options,
                                 std::string& errmsg,
                                 bool logForReplication,
                                 bool* createDefaultIndexes = nullptr);

// The creation proper, without the namespace check and the oplog report.
// UserException 10083 for a negative size and 16495 for an invalid max,
// both before anything is created.
bool _createCollectionWithOptions(const std::string& ns,
                                  const BSONObj& options,
                                  std::string& errmsg,
                                  bool* createDefaultIndexes = nullptr);

// Creates the _id index of a new collection unless it is a system
// collection clients may not write; a failure is a UserException with the
// status's location (else its code) and reason.
void ensureIdIndexForNewCollection(Collection* collection);

}  // namespace telvo
