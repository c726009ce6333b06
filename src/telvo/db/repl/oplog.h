// What the catalog asks of the oplog writer: the writer keeps the "local"
// database and its oplog collection cached between writes, and must forget
// them when that database closes, so that its next write looks them up
// again. The caller holds the global write lock.
#pragma once

#include "telvo/db/d_concurrency.h"
#include "telvo/util/assert_util.h"

namespace telvo {

class Database;

// The oplog writer of this program caches nothing yet; the check of the lock
// is the contract every caller keeps.
inline void oplogCheckCloseDatabase(Database* db) {
    (void)db;
    verify(Lock::isW());
}

}  // namespace telvo
