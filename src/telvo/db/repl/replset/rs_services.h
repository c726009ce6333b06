// The services that the replica-set object hands work to and that are built
// beside it: the tracker of downstream members that sync through this one,
// the feedback of positions to this member's sync source, and the
// data-sync threads. Each is registered on the object by whoever
// builds it (ReplSetImpl::setServices); until then the object answers as a
// member that tracks no downstream member, forwards nothing and syncs from no
// member. Implementations are called from any thread and guard themselves.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"

namespace telvo {

class GhostTracker {
public:
    virtual ~GhostTracker() = default;
    // Records that the downstream reader rid (a document with "_id") is the
    // member with that id. Called under the replica-set lock.
    virtual void associateSlave(const BSONObj& rid, int memberId) = 0;
    // Advances a chained member's position; false when the member is not
    // tracked or not initialised.
    virtual bool recordSlavePosition(const OID& rid, const OpTime& last) = 0;
    // Forgets every tracked member (the member records were rebuilt).
    virtual void clearCache() = 0;
};

class SyncSourceFeedbackChannel {
public:
    virtual ~SyncSourceFeedbackChannel() = default;
    // The same association as GhostTracker::associateSlave, passed upstream.
    // Called without the replica-set lock.
    virtual void associateMember(const BSONObj& rid, int memberId) = 0;
    // Hands a downstream member's position on to the sync source.
    virtual void forwardPosition(const OID& rid, const OpTime& last) = 0;
    // The sync source takes replSetUpdatePosition; until the feedback knows,
    // it does not.
    virtual bool upstreamSupportsUpdatePosition() {
        return false;
    }
    // Sends the downstream members' handshakes upstream again.
    virtual void requestHandshakeForwarding() {}
};

class Member;

namespace replset {
class BackgroundSyncInterface;
}  // namespace replset

// The secondary's data-sync threads: the applier, the oplog fetcher with its
// position notifier, and the ghost tracker's server.
class DataSyncThreads {
public:
    virtual ~DataSyncThreads() = default;
    // Starts them, once, on a member that is not an arbiter.
    virtual void startThreads() = 0;
    // The member the fetcher currently reads from; null when none.
    virtual const Member* getSyncTarget() = 0;
    // Stops the fetcher and returns once everything it fetched has been
    // applied; called with no lock held before this member takes writes as
    // primary. The default has nothing to drain.
    virtual void pauseAndDrain() {}
    // This member voted for candidate: the fetcher leaves a source that is
    // another member (BackgroundSync::leaveSourceForVote) and the source
    // left is returned; null when none. The default reads from no member.
    virtual const Member* leaveSourceForVote(const Member* candidate) {
        (void)candidate;
        return nullptr;
    }
    // The fetcher's buffer, which the appliers of an initial sync read;
    // null when these threads have none.
    virtual replset::BackgroundSyncInterface* fetcher() {
        return nullptr;
    }
};

}  // namespace telvo
