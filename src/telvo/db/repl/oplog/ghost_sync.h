// GhostSync: the record, on every member, of the members that sync through
// this one (chained members), keyed by the identity their handshake named.
// On the primary it passes a chained member's position to the tag groups of
// that member's configuration, which tag-aware write concern counts; on a
// member that is not primary its thread "rsGhostSync" forwards (percolates) a
// chained member's position to this member's own sync source, by reading the
// source's oplog up to that position over a connection that carries the
// chained member's handshake, for an upstream that does not take position
// reports.
//
// The map is guarded by the reader/writer lock "GhostSync": trackMember and
// forgetAll take it exclusively, updateMemberPosition and the look-up of a
// percolation shared. A record's reader and position are used only on the
// "rsGhostSync" thread; its member is set once, under the exclusive lock.
// The object lives as long as its thread, for the life of the process.
#pragma once

#include <map>
#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs_services.h"
#include "telvo/util/concurrency/simple_rw_lock.h"
#include "telvo/util/concurrency/task.h"

namespace telvo {

class Member;
class ReplSetImpl;

class GhostSync : public task::Server, public GhostTracker {
public:
    // One chained member, shared by the map and a percolation in progress.
    struct GhostSlave {
        OplogReader reader;
        // How far the source's oplog has been read for this member.
        OpTime last;
        const Member* slave = nullptr;
        bool init = false;
    };

    // The number of records at which a warning assertion is raised.
    static constexpr std::size_t kCacheWarningSize = 10000;

    // rs is not owned and outlives the object.
    explicit GhostSync(ReplSetImpl* rs);
    ~GhostSync() override;

    // rid is {_id: <identity>}; memberId the member's id in the
    // configuration. A user assertion of the BSON layer when "_id" is not an
    // ObjectId.
    void trackMember(const BSONObj& rid, int memberId);
    // On the primary: the chained member's tag groups take position; false
    // when rid is not tracked or not matched to a member yet.
    bool updateMemberPosition(const OID& rid, const OpTime& position);
    // Forwards the position to this member's sync source; on the
    // "rsGhostSync" thread (post it with send).
    void percolate(const OID& rid, const OpTime& position);
    void forgetAll();
    std::size_t trackedCount();

    // ---- GhostTracker.
    void associateSlave(const BSONObj& rid, int memberId) override {
        trackMember(rid, memberId);
    }
    bool recordSlavePosition(const OID& rid, const OpTime& last) override {
        return updateMemberPosition(rid, last);
    }
    void clearCache() override {
        forgetAll();
    }

protected:
    void onStart() override;

private:
    std::map<OID, std::shared_ptr<GhostSlave>> _ghostCache;
    SimpleRWLock _lock{"GhostSync"};
    ReplSetImpl* const _rs;
};

}  // namespace telvo
