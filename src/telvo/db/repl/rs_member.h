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
#include <cstdint>
#include <ctime>
#include <string>

#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/rs_config.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/simple_rw_lock.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class Member;

// What heartbeats learned of one member. health: 1 up, 0 down, -1 not yet
// known.
struct HeartbeatInfo {
    explicit HeartbeatInfo(unsigned memberId) : id(memberId) {}

    bool up() const {
        return health > 0;
    }
    // Takes every field of other but the id and lastHeartbeatRecv.
    void updateFrom(const HeartbeatInfo& other) {
        health = other.health;
        hbstate = other.hbstate;
        opTime = other.opTime;
        authIssue = other.authIssue;
    }

    unsigned id;
    double health = -1.0;
    MemberState hbstate = MemberState::kUnknown;
    // The member's newest oplog position as it reported it.
    OpTime opTime;
    // When this server last received a heartbeat from the member (seconds).
    time_t lastHeartbeatRecv = 0;
    // The member refused this server's credentials.
    bool authIssue = false;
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

private:
    mutable SimpleRWLock _lock{"StateBox"};
    SP _sp;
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
    const HostAndPort& h() const {
        return _h;
    }
    const HeartbeatInfo& hbinfo() const {
        return _hbinfo;
    }
    // Written only on the state manager's thread.
    HeartbeatInfo& hbinfoForUpdate() {
        return _hbinfo;
    }
    unsigned id() const {
        return _hbinfo.id;
    }
    MemberState state() const {
        return _hbinfo.hbstate;
    }
    // "host:port".
    std::string fullName() const {
        return _h.toString();
    }
    // Not an arbiter, and a priority above 0.
    bool potentiallyHot() const {
        return _config.electable();
    }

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
