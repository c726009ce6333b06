// ReplicationObserver: what the catalog and the write paths tell whoever
// replicates their writes, and what they ask it. Every write path reports
// what it changed through logOp; the "local" database's oplog writer keeps
// that database cached and must learn when it closes; a write path asks
// whether this node accepts writes for a database before it acts as a
// primary would; the read paths ask whether this member may answer reads and
// report how far a replica has read the oplog.
//
// The methods of this class are the behaviour of a process that takes part
// in no replication: no entry is written, every database accepts writes, the
// process is no replica-set member, every read is allowed and no replica's
// position is kept. Replication derives from it and
// registers its observer at start-up (see HookSlot). logOp and
// isMasterForDatabase are called under the lock of the database concerned,
// oplogCheckCloseDatabase under the global write lock; verifyReadsAllowed
// and updateSlaveLocation under the read lock of the namespace read.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/logged_write_notifier.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CurOp;
class Database;
class LiteParsedQuery;
class OpTime;

class ReplicationObserver {
public:
    virtual ~ReplicationObserver() = default;

    // Reports a write that has been made: op is "i" (obj the inserted
    // document), "u", "d" (obj the deleted document's pattern), "c" (obj the
    // command document, ns "<db>.$cmd") or "n"; o2 the selection of an
    // update, b the upsert or just-one flag, fullObj the document after an
    // update. Whether or not an entry is written, a write to a namespace
    // holding ".system.js" notifies that stored functions changed, and
    // every report is handed to the logged-write handler; an observer that
    // writes entries calls this base after its own work.
    virtual void logOp(const char* op,
                       const char* ns,
                       const BSONObj& obj,
                       const BSONObj* o2,
                       bool* b,
                       bool fromMigrate,
                       const BSONObj* fullObj) {
        (void)o2;
        (void)b;
        (void)fromMigrate;
        (void)fullObj;
        if (StringData(ns).find(".system.js") != StringData::npos)
            notifyStoredFunctionsChanged();
        notifyLoggedWrite(op, ns, obj);
    }

    // db is about to close: a cached oplog collection of it must be
    // forgotten.
    virtual void oplogCheckCloseDatabase(Database* db) {
        (void)db;
    }

    // Whether this node accepts writes for the database dbname.
    virtual bool isMasterForDatabase(StringData dbname) {
        (void)dbname;
        return true;
    }

    // Whether the process is a member of a replica set, which makes replica
    // sets active.
    virtual bool isReplSetMember() {
        return false;
    }

    // Whether a replica-set member is now PRIMARY or SECONDARY, the states
    // in which its background jobs (the TTL monitor) do their work; true
    // for a process that is no member.
    virtual bool isReplSetPrimaryOrSecondary() {
        return true;
    }

    // Throws a user exception when this member may not answer reads now
    // (13436 not primary or secondary, 13435 not primary and the query does
    // not allow a secondary, 10107 not master): pq is the parsed query, or
    // null for a get-more, whose cursor the query already admitted.
    virtual void verifyReadsAllowed(const LiteParsedQuery* pq) {
        (void)pq;
    }

    // The replica reading through the operation curop has read the oplog
    // namespace ns up to lastOpRead, a set position.
    virtual void updateSlaveLocation(CurOp& curop, const char* ns, const OpTime& lastOpRead) {
        (void)curop;
        (void)ns;
        (void)lastOpRead;
    }
};

inline ReplicationObserver& replicationObserver() {
    return hookSlot<ReplicationObserver>().get();
}

inline std::unique_ptr<ReplicationObserver> setReplicationObserver(std::unique_ptr<ReplicationObserver> observer) {
    return hookSlot<ReplicationObserver>().set(std::move(observer));
}

// The short form of the reports that carry no update details.
inline void logOp(const char* op, const char* ns, const BSONObj& obj, bool fromMigrate = false) {
    replicationObserver().logOp(op, ns, obj, nullptr, nullptr, fromMigrate, nullptr);
}

}  // namespace telvo
