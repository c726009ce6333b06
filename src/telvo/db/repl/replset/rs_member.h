// The members' side of the replica-set object: StateBox (this
// server's member state and the member it believes to be primary),
// HeartbeatInfo (what heartbeats learned of a member), Member (one member as
// this server sees it) and List1 (the list of the other members' records).
//
// Member records are never freed: other threads keep pointers to them (the
// primary pointer, the own record, sync sources, health-poll tasks) and read
// them without locks. Member::make allocates a record and keeps it reachable
// for the life of the process; destroying one is a warning assertion.
//
// Thread-safety: StateBox guards its pair with its own reader/writer lock, a
// leaf. List1's mutex, a leaf too, is held only while a record is linked in
// or the list is detached; readers walk the list without it, reading the
// head once per walk. A record's heartbeat information is written only on
// the state manager's thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>

#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/guarded_string.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/simple_rw_lock.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class Member;

// A scalar that one thread writes and others read without a lock: every
// load and store is a single untorn relaxed atomic access. Copying copies the
// value.
template <typename T>
class Relaxed {
public:
    Relaxed() = default;
    Relaxed(T value) : _value(value) {}
    Relaxed(const Relaxed& other) : _value(other.load()) {}
    Relaxed& operator=(const Relaxed& other) {
        store(other.load());
        return *this;
    }
    Relaxed& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const {
        return load();
    }
    T load() const {
        return _value.load(std::memory_order_relaxed);
    }
    void store(T value) {
        _value.store(value, std::memory_order_relaxed);
    }

private:
    std::atomic<T> _value{};
};

// What heartbeats learned of one member. health: 1 up, 0 down, -1 not yet
// known; any value above 0 counts as up. Each scalar is read and written with
// single untorn accesses and the texts through their own mutexes, so readers
// on any thread may read single fields while the state manager's thread, the
// only writer of a member record's copy, updates it.
struct HeartbeatInfo {
    static constexpr std::int32_t kSkewUnknown = INT32_MIN;

    explicit HeartbeatInfo(unsigned memberId) : id(memberId) {}

    bool up() const {
        return health > 0;
    }
    // Milliseconds since the member was first seen down; 0 when it is up or
    // was never seen down.
    std::uint64_t timeDown() const;
    // health or state differs from older's.
    bool changed(const HeartbeatInfo& older) const {
        return health != older.health || state != older.state;
    }
    // Takes every field of other but the id and lastHeartbeatRecv.
    void updateFrom(const HeartbeatInfo& other);

    unsigned id;
    Relaxed<MemberState> state{MemberState::kUnknown};
    Relaxed<double> health{-1.0};
    // Seconds since the epoch when the current up period began; 0 while not
    // up.
    Relaxed<std::int64_t> upSince{0};
    // Milliseconds since the epoch when the member was first seen down; 0
    // never.
    Relaxed<std::int64_t> downSince{0};
    // Seconds since the epoch when the last heartbeat round to the member
    // ended.
    Relaxed<std::int64_t> lastHeartbeat{0};
    // Seconds since the epoch when the member last sent this server a
    // heartbeat.
    Relaxed<std::int64_t> lastHeartbeatRecv{0};
    // The member's "hbmsg", or the text of the last failure.
    GuardedString lastHeartbeatMessage;
    // The member's "syncingTo".
    GuardedString syncingTo;
    // The member's newest written operation as it reported it.
    Relaxed<OpTime> opTime;
    // When the member became primary, as its last reply said; null when the
    // reply did not say (a member that is not primary, or one that never
    // reports it).
    Relaxed<OpTime> electionTime;
    // The member's clock minus this server's, in seconds; kSkewUnknown while
    // not measured.
    Relaxed<std::int32_t> skew{kSkewUnknown};
    // The member refused this server's credentials.
    Relaxed<bool> authIssue{false};
    // Smoothed heartbeat round-trip time in milliseconds.
    Relaxed<std::uint32_t> pingMs{0};
};

class StateBox {
public:
    struct SP {
        MemberState state = MemberState::kStartup;
        const Member* primary = nullptr;
    };

    SP get() const {
        SimpleRWLock::SharedGuard lk(_lock);
        return _sp;
    }
    MemberState getState() const {
        SimpleRWLock::SharedGuard lk(_lock);
        return _sp.state;
    }
    const Member* getPrimary() const {
        SimpleRWLock::SharedGuard lk(_lock);
        return _sp.primary;
    }

    // Stores the state, logging "replSet <state>" to the replica-set log when
    // it changes; PRIMARY makes self the primary, any other state forgets
    // the primary only when it was self.
    void change(MemberState state, const Member* self);
    // Stores both as given, without logging.
    void set(MemberState state, const Member* primary);
    void setSelfPrimary(const Member* self) {
        change(MemberState::kPrimary, self);
    }
    // Another member is primary; this one must not be (verify).
    void setOtherPrimary(const Member* member);
    // Called after every store, without the box's lock: the owner publishes
    // its view from it. Set once, before the box is shared.
    void setOnChange(std::function<void()> onChange) {
        _onChange = std::move(onChange);
    }

private:
    void changed() const {
        if (_onChange)
            _onChange();
    }

    mutable SimpleRWLock _lock{"StateBox"};
    SP _sp;
    std::function<void()> _onChange;
};

class Member {
public:
    // A new record, never freed; kept reachable for the life of the process.
    static Member* make(const HostAndPort& h, unsigned id, const MemberCfg& config, bool self);

    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    Member* next() const {
        return _next;
    }
    const MemberCfg& config() const {
        return _config;
    }
    // Gives the record's configuration copy the value groups of entry; the
    // caller holds groupsMutex.
    void setGroupsFrom(const MemberCfg& entry) {
        _config.groups = entry.groups;
        _config.groupsOwner = entry.groupsOwner;
    }
    const HostAndPort& h() const {
        return _h;
    }
    const HeartbeatInfo& hbinfo() const {
        return _hbinfo;
    }
    // Written by whoever builds the record, then only by the replica set's
    // driver (rs_driver.h).
    HeartbeatInfo& hbinfoForUpdate() {
        return _hbinfo;
    }
    unsigned id() const {
        return _hbinfo.id;
    }
    MemberState state() const {
        return _hbinfo.state;
    }
    // A copy of the member's last heartbeat message.
    std::string lastHeartbeatMessage() const {
        return _hbinfo.lastHeartbeatMessage.get();
    }
    // "host:port".
    std::string fullName() const {
        return _h.toString();
    }
    // Healthy, PRIMARY or SECONDARY, and building indexes unless this member
    // does not.
    bool canServeAsSource() const;
    // Not an arbiter, and a priority above 0.
    bool potentiallyHot() const {
        return _config.electable();
    }
    // Appends the member's row of the summary page (rs_web.cpp).
    void writeSummaryRow(std::stringstream& s) const;

private:
    friend class List1;

    Member(const HostAndPort& h, unsigned id, const MemberCfg& config, bool self);
    // Records live for the life of the process; reaching this is a warning
    // assertion.
    ~Member();

    Member* _next = nullptr;
    MemberCfg _config;
    HostAndPort _h;
    HeartbeatInfo _hbinfo;
};

class List1 {
public:
    // Links the record in front of the head: the newest is first. The
    // record must not be on a list (verify "t->_next == 0").
    void push(Member* t);
    // Empties the list; the records stay alive for readers still walking it.
    void detachAll();
    Member* head() const {
        return _head.load();
    }

private:
    std::atomic<Member*> _head{nullptr};
    mutex _mutex{"List1"};
};

}  // namespace telvo
