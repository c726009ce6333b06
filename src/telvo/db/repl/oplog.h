// What the oplog writer asks of the catalog: the writer keeps the "local"
// database and its oplog collection cached between writes, and must forget
// them when that database closes, so that its next write looks them up
// again. The caller holds the global write lock. The writes themselves reach
// the writer through the catalog's replication observer (logOp).
#pragma once

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class Database;

// This writer caches no database, so it has nothing to forget; it checks
// the lock every caller must hold.
inline void oplogCheckCloseDatabase(Database* db) {
    (void)db;
    verify(Lock::isW());
}

}  // namespace telvo
