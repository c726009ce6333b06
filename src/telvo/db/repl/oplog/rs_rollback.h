// The rollback of a replica-set member whose oplog holds entries its sync
// source's does not. The walk (rollbackFindCommonPoint) reads both oplogs
// backwards to the newest entry they share and classifies every newer local
// entry into a RollbackPlan; the fix-up (ReplSetImpl::rollbackFixUp, rs.h)
// carries the plan out: it refetches from the source the current version of
// each document those entries touched, saves the local versions into
// rollback files under "<dbpath>/rollback", changes the documents, truncates
// the oplog back to the shared entry and sets minValid.
//
// Everything the source sends is untrusted: a wrong type where a field is
// read raises a DBException naming it, never a crash. The walk and the
// fix-up run on the background fetcher's thread under the global write lock;
// nothing here is shared with other threads except the sleep hook.
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class DBClientConnection;

// An unrecoverable replica-set condition: the member cannot roll back and
// becomes FATAL.
class rsfatal : public std::exception {
public:
    explicit rsfatal(std::string message = "replica set fatal exception") : _message(std::move(message)) {}
    const char* what() const noexcept override {
        return _message.c_str();
    }

private:
    std::string _message;
};

// One document to take from the source: its namespace and {_id: <value>},
// an owned copy of the local entry's "_id" element.
struct RollbackDocRef {
    std::string ns;
    BSONObj idQuery;

    BSONElement _id() const {
        return idQuery.firstElement();
    }
    // By namespace byte-wise, then by _id in element order (canonical type,
    // then value), so that one document touched by many entries is fetched
    // once.
    bool operator<(const RollbackDocRef& other) const;
};

struct RollbackPlan {
    std::set<RollbackDocRef> refetchDocs;
    std::set<std::string> dropCollections;
    std::set<std::string> resyncCollections;
    OpTime commonPointTime;
    DiskLoc commonPointOurDiskloc;
    std::optional<int> sourceRbid;
};

// The documents refetched above this total are refused (13410).
constexpr unsigned long long kMaxRollbackRefetchBytes = 300ULL * 1024 * 1024;
// The newest local entry may be at most this much newer than the source's.
constexpr long long kMaxRollbackSeconds = 1800;

// Fills plan from the local oplog and the source's on them, and returns at
// the common point. The caller holds a lock (verify "Lock::isLocked()").
// rsfatal: an empty oplog on either side, more than 30 minutes to roll back,
// no common point (RS100, RS101), a command that cannot be undone.
// DBException: network and query failures, an "h" that is not a NumberLong,
// a "create" or "to" that is not a string (13111).
void rollbackFindCommonPoint(DBClientConnection* them, RollbackPlan& plan);

// What the walk compares of an oplog entry, local or the source's: its "ts"
// (the null time unless a Timestamp or a Date) and its "h" (a NumberLong,
// else UserException 13111).
struct RollbackOplogPoint {
    OpTime ts;
    long long h = 0;
};
OpTime rollbackEntryTime(const BSONObj& entry);
RollbackOplogPoint rollbackEntryPoint(const BSONObj& entry);

// Classifies one local oplog entry newer than the common point into plan.
void rollbackRefetch(RollbackPlan& plan, const BSONObj& ourEntry);

// The namespace as one file-name entry: '%', '/', '\\', control bytes and a
// leading '.' are written as "%XX" (upper-case hex), everything else as it
// is, so that distinct namespaces give distinct names and none leaves the
// rollback directory.
std::string rollbackFileNamespace(StringData ns);

// How the rollback sleeps after an attempt (seconds); sleepsecs unless
// another is installed.
using RollbackSleep = void (*)(int seconds);
RegisteredHook<RollbackSleep>& rollbackSleep();

}  // namespace telvo
