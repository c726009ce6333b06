// ReplSetSnapshot: what a reader outside the state manager may know of this
// member's role, as one immutable value: the state, the recorded primary,
// the majority a write concern needs, the configuration's version and size,
// the election that made this member primary, the switches that keep it
// from seeking the role or from syncing, and the set as isMaster shows it
// (the name, the members' addresses by kind, this member's own entry). The
// replica set's driver publishes a new value after each of its steps
// (PublishedReplSetView), and a reconfiguration's configuration and member
// records as one change (ReplSetImpl::PublishHold); a reader takes the whole
// value at once, never takes the replica set's locks and never sees half a
// step.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/replset/rs_config.h"

namespace telvo {

struct ReplSetSnapshot {
    MemberState state = MemberState::kStartup;
    // The recorded primary's id and "host:port"; none when no primary is
    // known.
    std::optional<unsigned> primaryId;
    std::string primaryHost;
    // The number of members a "majority" write concern needs.
    int majority = 1;
    int configVersion = -1;
    int configMemberCount = 0;
    OpTime electionTime;
    OID electionId;
    int maintenanceMode = 0;
    time_t steppedDownUntil = 0;
    bool blockSync = false;

    // The set's name; empty before the first configuration names it.
    std::string setName;
    // The visible members' "host:port", this member's first, then the
    // others in member-list order: those that may become primary, the
    // passive ones (priority 0, no delay) and the arbiters.
    std::vector<std::string> hosts;
    std::vector<std::string> passives;
    std::vector<std::string> arbiters;
    // This member's own "host:port" and configuration entry; hasSelf false
    // while it has no record of its own (the other fields say nothing then).
    bool hasSelf = false;
    std::string selfHost;
    MemberCfg selfConfig;
};

// The slot a replica-set object publishes its snapshots in. current() may be
// called from any thread; publish() is serialised by the caller's builder
// (see ReplSetImpl::publishView), so that the last value stored is built
// from the newest state.
//
// The slot's pointer is guarded by a leaf lock held only to copy or swap
// it. (std::atomic<std::shared_ptr> of this standard library lets its load
// go without ordering its read of the pointer before the next store.)
class PublishedReplSetView {
public:
    PublishedReplSetView() : _current(std::make_shared<const ReplSetSnapshot>()) {}

    std::shared_ptr<const ReplSetSnapshot> current() const {
        const std::lock_guard<std::mutex> lk(_mutex);
        return _current;
    }
    void publish(ReplSetSnapshot snapshot) {
        std::shared_ptr<const ReplSetSnapshot> next = std::make_shared<const ReplSetSnapshot>(std::move(snapshot));
        const std::lock_guard<std::mutex> lk(_mutex);
        _current.swap(next);
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const ReplSetSnapshot> _current;
};

}  // namespace telvo
