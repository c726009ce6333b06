// ReplSetSnapshot: what a reader outside the state manager may know of this
// member's role, as one immutable value: the state, the recorded primary,
// the majority a write concern needs, the configuration's version and size,
// the election that made this member primary, and the switches that keep it
// from seeking the role or from syncing. The replica set's driver publishes
// a new value after each of its steps (PublishedReplSetView); a reader takes
// the whole value at once, never takes the replica set's locks and never
// sees half a step.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"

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
};

// The slot a replica-set object publishes its snapshots in. current() may be
// called from any thread; publish() is serialised by the caller's builder
// (see ReplSetImpl::publishView), so that the last value stored is built
// from the newest state. The slot's own leaf mutex guards only the copy of
// the pointer: the library's atomic shared pointer hides its lock from the
// thread checker, which then reports every reader as a race.
class PublishedReplSetView {
public:
    PublishedReplSetView() : _current(std::make_shared<const ReplSetSnapshot>()) {}

    std::shared_ptr<const ReplSetSnapshot> current() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _current;
    }
    void publish(ReplSetSnapshot snapshot) {
        auto next = std::make_shared<const ReplSetSnapshot>(std::move(snapshot));
        std::lock_guard<std::mutex> lk(_mutex);
        _current.swap(next);
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const ReplSetSnapshot> _current;
};

}  // namespace telvo
