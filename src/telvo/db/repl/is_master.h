// Whether this node accepts writes for a database: the question write paths
// ask before they log a write for replication. Callers hold the lock of the
// database they ask about.
#pragma once

#include "telvo/db/repl/rs.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// A replica-set member accepts writes only as primary; this program's
// member object reports no state, so a member never answers yes. Without a
// replica set a node that is no slave accepts writes, and this program is
// never configured as a slave.
inline bool isMasterForDatabase(StringData dbname) {
    (void)dbname;
    return theReplSet == nullptr;
}

}  // namespace telvo
