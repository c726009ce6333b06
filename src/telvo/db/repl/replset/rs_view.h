// What the replication core (the oplog writer, the read check, isMaster,
// slave tracking, the write-concern wait, resync) reads of this server's
// replica set, in three parts, each reached by its own accessor below:
// the published ReplSetSnapshot for the member's state, primary, majority,
// configuration and election (one whole value per question, or per decision
// that asks several, without the replica set's locks); the OplogPosition the
// oplog writers share with the set; and the ReplSetServices, the set's
// answers that are neither state nor decisions. ReplSetView is all of them,
// with the few calls the face and the replica-set commands make: the
// replica-set object implements it. The registered slot (registerReplSetView)
// and the process-wide pointer theReplSet are null while this server has no
// replica-set object and, once set, never change, so a caller that read one
// non-null may keep using the object for the life of the process.
//
// Thread-safety: every method may be called from any thread; the object
// guards its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/guarded_string.h"
#include "telvo/db/repl/replset/rs_published_view.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class BSONObjBuilder;

// The time and "h" of the newest entry of "local.oplog.rs": the oplog's
// own position, not a decision of the set. Read and written by the oplog
// writers under the "local" database's write lock; read by anyone.
class OplogPosition {
public:
    virtual ~OplogPosition() = default;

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
};

// The replica set's answers to the replication core that are neither its
// state (ReplSetSnapshot) nor a decision: the configuration as this member
// holds it, the chaining of downstream positions, the sync-source request
// of the oplog writer and the heartbeat message.
class ReplSetServices {
public:
    virtual ~ReplSetServices() = default;

    // This member's id in the set's configuration.
    virtual std::uint32_t selfId() = 0;
    // The configuration document of the member with id memberId, or the
    // empty document when the set has no such member.
    virtual BSONObj memberConfig(int memberId) = 0;
    // This member's own configuration entry as a document.
    virtual BSONObj myConfig() = 0;
    // The addresses of the configured members, this member's first.
    virtual std::vector<std::string> memberHostnames() = 0;
    // The current configuration's "getLastErrorDefaults"; empty when none.
    virtual BSONObj getLastErrorDefaults() = 0;
    // The newest operation known to satisfy the getLastErrorModes mode of
    // that name; none when the configuration has no such mode.
    virtual std::optional<OpTime> modeRuleLast(const std::string& mode) = 0;

    // Appends the replica-set fields of the isMaster reply ("setName" to
    // "me"), all from one published snapshot.
    virtual void fillIsMaster(BSONObjBuilder& result) = 0;

    // Makes host the sync source to use next; false, with errmsg, when this
    // member refuses it. result may receive a "warning" and the previous
    // sync target.
    virtual bool setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder& result) = 0;

    // The ghost tracker's advance of a chained member's position; false when
    // it does not know the member or has not initialised it.
    virtual bool ghostRecordSlavePosition(const OID& rid, const OpTime& last) = 0;
    // Hands a downstream member's position to the sync-source feedback, to
    // be passed upstream.
    virtual void forwardPosition(const OID& rid, const OpTime& last) = 0;
    // Records that the downstream reader rid (a document) is member memberId.
    virtual void percolateSlavePosition(const BSONObj& rid, int memberId) = 0;

    // The newest position among the healthy other members; null when none.
    virtual OpTime lastOtherOpTime() = 0;

    // How much of the indexes a secondary prefetches before it applies an
    // entry: 0 none, 1 the _id index, 2 all. Read by the prefetch workers
    // while the server parameter "replIndexPrefetch" changes it.
    virtual int indexPrefetchConfig() = 0;

    // The other members of the configuration, in its order, with what this
    // member knows of each; none for a set that keeps no member records.
    virtual std::optional<std::vector<ConfiguredMember>> otherConfiguredMembers() {
        return std::nullopt;
    }

    // The heartbeat message the status reports show (ReplSetImpl::sethbmsg);
    // a set that keeps none ignores it.
    virtual void setHeartbeatMessage(const std::string& text, int logLevel) {
        (void)text;
        (void)logLevel;
    }
};

class ReplSetView : public OplogPosition, public ReplSetServices {
public:
    // The member state, as last published.
    virtual MemberState state() = 0;
    bool isPrimary() {
        return state() == MemberState::kPrimary;
    }
    bool isSecondary() {
        return state() == MemberState::kSecondary;
    }
    // The current primary's "host:port"; empty when no primary is known.
    virtual std::string primaryHostAndPort() = 0;
    // The number of members a "majority" write concern needs, this one
    // included.
    virtual int getMajority() = 0;
    // The identity of the election that made this member primary.
    virtual OID electionId() = 0;
    // The configuration's member count.
    virtual int configMemberCount() = 0;

    // The value last published. This default, for a set that publishes
    // none, gathers the answers above into one value.
    virtual std::shared_ptr<const ReplSetSnapshot> snapshot();
    // Where the oplog writers keep the newest entry's position; this
    // default is the view itself.
    virtual OplogPosition& oplogPosition() {
        return *this;
    }

    // Makes this member drop its oplog and sync all data again: it becomes
    // RECOVERING and requests a new initial sync. Called under the global
    // write lock; false with errmsg when it cannot.
    virtual bool resync(std::string& errmsg) = 0;
    // Steps this member down for that many seconds (shutdown's wait).
    virtual void stepDown(int seconds) = 0;
    // Enters (true) or leaves one level of maintenance mode; false when the
    // request cannot be applied, and always for a set without that mode.
    virtual bool setMaintenanceMode(bool inMaintenance) {
        (void)inMaintenance;
        return false;
    }
    // Sets what indexPrefetchConfig answers.
    virtual void setIndexPrefetchConfig(int config) = 0;
};

// The snapshot the replica set last published; null while this server has
// no replica-set object.
std::shared_ptr<const ReplSetSnapshot> replSetSnapshot();
// The position of the replica set's oplog; null while this server has no
// replica-set object.
OplogPosition* replSetOplogPosition();
// The replica set's services to the replication core; null while this
// server has no replica-set object.
ReplSetServices* replSetServices();

// The slot the accessors above and the replication face answer from. The
// start-up thread registers the replica-set object in it as it publishes
// theReplSet, and a server never clears it; a test registers its own set (a
// fake, or an object) and puts the earlier one back. Any thread.
void registerReplSetView(ReplSetView* replSet);
ReplSetView* registeredReplSetView();

// The part of the replica set an accessor above answered, for the set's own
// threads, which run only once it exists (verify).
template <typename Part>
Part& existingReplSetPart(Part* part) {
    verify(part);
    return *part;
}
// The snapshot, for the same threads (verify).
std::shared_ptr<const ReplSetSnapshot> existingReplSetSnapshot();

// The replica-set object once it exists; null before. For the replica set's
// driver and the replica-set commands' entry points; the replication core
// reads the registered slot through the accessors above.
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
