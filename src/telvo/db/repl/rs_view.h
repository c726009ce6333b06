// ReplSetView: what the replication core (the oplog writer, the read check,
// isMaster, slave tracking, the write-concern wait, resync) asks of this
// server's replica-set object. The replica-set object implements it; the
// process-wide pointer theReplSet stays null until the object is built and
// is never reset afterwards, so a caller that read it non-null may keep
// using the object for the life of the process.
//
// Thread-safety: every method may be called from any thread; the object
// guards its own state (the member state under its state box's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"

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
    // This member's configuration document; the one of the member with id
    // memberId, or the empty document when the set has no such member.
    virtual BSONObj myConfig() = 0;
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

    // The current primary's "host:port"; empty when no primary is known.
    virtual std::string primaryHostAndPort() = 0;
    // Makes host the sync source to use next; false, with errmsg, when this
    // member refuses it. result may receive a "warning" and the previous
    // sync target.
    virtual bool setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder& result) = 0;
};

// The replica-set object once it exists; null before.
extern std::atomic<ReplSetView*> theReplSet;

}  // namespace telvo
