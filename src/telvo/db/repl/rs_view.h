// ReplSetView: what the replication core (the oplog writer, the read check,
// isMaster, slave tracking, the write-concern wait, resync) asks of this
// server's replica-set object. The replica-set object implements it; the
// process-wide pointer theReplSet is null while this server has no
// replica-set object and, once set, never changes, so a caller that read it
// non-null may keep using the object for the life of the process.
//
// Thread-safety: every method may be called from any thread; the object
// guards its own state (the member state under its state box's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/guarded_string.h"

namespace telvo {

class BSONObjBuilder;

class ReplSetView {
public:
    virtual ~ReplSetView() = default;

    // The member state, read under the state box's read lock.
    virtual MemberState state() = 0;
    bool isPrimary() {
        return state() == MemberState::kPrimary;
    }
    bool isSecondary() {
        return state() == MemberState::kSecondary;
    }

    // This member's id in the set's configuration.
    virtual std::uint32_t selfId() = 0;
    // The configuration document of the member with id memberId, or the
    // empty document when the set has no such member.
    virtual BSONObj memberConfig(int memberId) = 0;

    // Makes this member drop its oplog and sync all data again: it becomes
    // RECOVERING and requests a new initial sync. Called under the global
    // write lock; false with errmsg when it cannot.
    virtual bool resync(std::string& errmsg) = 0;

    // The time and "h" of the newest entry of "local.oplog.rs". Read and
    // written by the oplog writers under the "local" database's write lock.
    virtual OpTime lastOpTimeWritten() = 0;
    virtual std::int64_t lastHash() = 0;
    virtual void setLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) = 0;
    // The newest entry's time as it was; lastOpTimeWritten and lastHash
    // become the newest when lastOpTimeWritten is later than it, and nothing
    // changes otherwise. What lastOpTimeWritten() and setLastOpWritten do
    // one after the other, which is this default.
    virtual OpTime advanceLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) {
        const OpTime previous = this->lastOpTimeWritten();
        if (previous < lastOpTimeWritten)
            setLastOpWritten(lastOpTimeWritten, lastHash);
        return previous;
    }

    // The current primary's "host:port"; empty when no primary is known.
    virtual std::string primaryHostAndPort() = 0;
    // Makes host the sync source to use next; false, with errmsg, when this
    // member refuses it. result may receive a "warning" and the previous
    // sync target.
    virtual bool setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder& result) = 0;

    // Appends the replica-set fields of the isMaster reply ("setName" to
    // "me"), under the replica-set lock.
    virtual void fillIsMaster(BSONObjBuilder& result) = 0;
    // This member's own configuration entry as a document.
    virtual BSONObj myConfig() = 0;
    // The addresses of the configured members, this member's first.
    virtual std::vector<std::string> memberHostnames() = 0;
    // The current configuration's "getLastErrorDefaults"; empty when none.
    virtual BSONObj getLastErrorDefaults() = 0;
    // The number of members a "majority" write concern needs, this one
    // included.
    virtual int getMajority() = 0;
    // The newest operation known to satisfy the getLastErrorModes mode of
    // that name; none when the configuration has no such mode.
    virtual std::optional<OpTime> modeRuleLast(const std::string& mode) = 0;
    // The identity of the election that made this member primary.
    virtual OID electionId() = 0;

    // The ghost tracker's advance of a chained member's position; false when
    // it does not know the member or has not initialised it.
    virtual bool ghostRecordSlavePosition(const OID& rid, const OpTime& last) = 0;
    // Hands a downstream member's position to the sync-source feedback, to
    // be passed upstream.
    virtual void forwardPosition(const OID& rid, const OpTime& last) = 0;
    // Records that the downstream reader rid (a document) is member memberId.
    virtual void percolateSlavePosition(const BSONObj& rid, int memberId) = 0;

    // What shutdown waits for: the configuration's member count, the newest
    // position among the healthy other members (null when none), and the
    // step-down for that many seconds.
    virtual int configMemberCount() = 0;
    virtual OpTime lastOtherOpTime() = 0;
    virtual void stepDown(int seconds) = 0;

    // How much of the indexes a secondary prefetches before it applies an
    // entry: 0 none, 1 the _id index, 2 all. Read by the prefetch workers
    // while the server parameter "replIndexPrefetch" changes it.
    virtual int indexPrefetchConfig() = 0;
    virtual void setIndexPrefetchConfig(int config) = 0;
};

// The replica-set object once it exists; null before.
extern std::atomic<ReplSetView*> theReplSet;

// How far the replica set's start-up has come; heartbeats, status reports
// and the replica-set commands read it from any thread.
enum StartupStatus : int {
    NOTSTARTED = 0,
    LOADINGCONFIG = 1,
    BADCONFIG = 2,
    EMPTYCONFIG = 3,
    EMPTYUNREACHABLE = 4,
    STARTED = 5,
    INITIATING = 6,
};
extern std::atomic<int> startupStatus;

// The start-up status message, shown while the replica-set object does not
// exist yet; empty at start.
extern GuardedString startupStatusMsg;

}  // namespace telvo
