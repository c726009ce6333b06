// What the catalog and the storage layer ask of the oplog writer: the
// writer keeps the "local" database and its oplog collection cached between
// writes, and must forget them when that database closes, so that its next
// write looks them up again; and every write path reports what it changed
// through logOp. The caller holds the global write lock (oplogCheckCloseDatabase)
// or the write lock of the database it wrote (logOp).
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/string_data.h"
#include "telvo/scripting/engine.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class Database;

// The oplog writer of this program caches nothing yet; the check of the lock
// is the contract every caller keeps.
inline void oplogCheckCloseDatabase(Database* db) {
    (void)db;
    verify(Lock::isW());
}

// Reports a write that has been made: op is "i" (obj the inserted
// document), "u", "d" (obj the deleted document's pattern), "c" (obj the
// command document, ns "<db>.$cmd") or "n"; o2 the selection of an update,
// b the upsert or just-one flag, fullObj the document after an update. This
// program runs no master, slave or replica-set member, so replication
// logging is never on and no entry is written; the observers of writes
// still see them: a write to a stored function makes every script scope
// reload its functions.
inline void logOp(const char* op,
                  const char* ns,
                  const BSONObj& obj,
                  const BSONObj* o2 = nullptr,
                  bool* b = nullptr,
                  bool fromMigrate = false,
                  const BSONObj* fullObj = nullptr) {
    (void)op;
    (void)obj;
    (void)o2;
    (void)b;
    (void)fromMigrate;
    (void)fullObj;
    if (StringData(ns).find(".system.js") != StringData::npos)
        Scope::storedFunctionsChanged();
}

}  // namespace telvo
