/*
 * Keeps this server's role and its records of the other members consistent for threads that read
 * them while they change. A role change stores state and primary together under the box's lock,
 * then calls the owner's callback once the lock is released, so the callback may read the box
 * again. Records are registered as they are made and linked into the list by push, whose mutex
 * orders writers only.
 */
#include "telvo/db/repl/replset/rs_member.h"

#include <deque>
#include <mutex>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

// Holds every record ever made, so that the records stay reachable (and are
// not reported as leaks) for the life of the process.
struct MemberKeeper {
    static void keep(Member* member) {
        static std::mutex keptMutex;
        // The deque itself is allocated and never deleted, so no destructor at process exit drops
        // the pointers while other threads still use the records.
        static std::deque<Member*>* const kept = new std::deque<Member*>();
        std::lock_guard<std::mutex> lk(keptMutex);
        kept->push_back(member);
    }
};

void StateBox::change(MemberState state, const Member* self) {
    {
        SimpleRWLock::ExclusiveGuard lk(_lock);
        if (_sp.state != state)
            log() << RamLog::get("rs") << "replSet " << toString(state);
        _sp.state = state;
        if (state == MemberState::kPrimary)
            _sp.primary = self;
        else if (_sp.primary == self)
            _sp.primary = nullptr;
    }
    changed();
}

void StateBox::set(MemberState state, const Member* primary) {
    {
        SimpleRWLock::ExclusiveGuard lk(_lock);
        _sp.state = state;
        _sp.primary = primary;
    }
    changed();
}

void StateBox::setOtherPrimary(const Member* member) {
    {
        SimpleRWLock::ExclusiveGuard lk(_lock);
        verify(_sp.state != MemberState::kPrimary);
        _sp.primary = member;
    }
    changed();
}

std::uint64_t HeartbeatInfo::timeDown() const {
    // Read once, so the zero test and the subtraction use the same value even if a heartbeat
    // stores a new one in between. With 5000 here and a clock of 8000 the result is 3000.
    const std::int64_t since = downSince;
    if (up() || since == 0)
        return 0;
    return static_cast<std::uint64_t>(jsTime().millis - since);
}

void HeartbeatInfo::updateFrom(const HeartbeatInfo& other) {
    state = other.state;
    health = other.health;
    upSince = other.upSince;
    downSince = other.downSince;
    lastHeartbeat = other.lastHeartbeat;
    lastHeartbeatMessage = other.lastHeartbeatMessage;
    syncingTo = other.syncingTo;
    opTime = other.opTime;
    electionTime = other.electionTime;
    skew = other.skew;
    authIssue = other.authIssue;
    pingMs = other.pingMs;
}

Member* Member::make(const HostAndPort& h, unsigned id, const MemberCfg& config, bool self) {
    Member* const member = new Member(h, id, config, self);
    MemberKeeper::keep(member);
    return member;
}

Member::Member(const HostAndPort& h, unsigned id, const MemberCfg& config, bool self)
    : _config(config), _h(h), _hbinfo(id) {
    if (self)
        _hbinfo.health = 1.0;
}

Member::~Member() {
    wassert(false);
}

void List1::push(Member* t) {
    verify(t->_next == 0);
    mutex::Guard lk(_mutex);
    t->_next = _head.load();
    // Stored last: a reader that loads the new head without the mutex must already find its _next
    // set.
    _head.store(t);
}

void List1::detachAll() {
    mutex::Guard lk(_mutex);
    _head.store(nullptr);
}

}  // namespace telvo
