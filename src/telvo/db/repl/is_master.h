// Whether this node accepts writes for a database: the question write paths
// ask before they log a write for replication. Callers hold the lock of the
// database they ask about.
#pragma once

#include "telvo/db/repl/rs.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// True exactly when the process has no replica-set member object
// (theReplSet is null), whatever the database: a node outside a replica set
// accepts writes, and a member, whose object (rs.h) tells no state, is never
// taken for a primary. No master/slave setting is read.
inline bool isMasterForDatabase(StringData dbname) {
    (void)dbname;
    return theReplSet == nullptr;
}

}  // namespace telvo
