/*
 * Keeps one replica set member's view of the set and decides its state changes, elections and
 * votes. Methods read and update the shared record _m, the own configuration _self and the peer
 * records. What has to happen outside, log lines and messages included, is returned as an ordered
 * list of actions. Heartbeat outcomes update a peer record and, on a change or after a while, run
 * checkNewState, which may ask for an election. An election then goes through startElection,
 * onFreshReplies, onElectReplies and onPrimaryAssumed, with the caller passing in the replies in
 * between. While _m.electionInProgress is set, checkNewState does nothing.
 */
#include "telvo/db/repl/replset/rs_coordinator.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

CoordinatorAction logLine(int level, bool toRamLog, std::string text) {
    CoordinatorAction a;
    a.kind = CoordinatorAction::Kind::kLog;
    a.level = level;
    a.toRamLog = toRamLog;
    a.text = std::move(text);
    return a;
}

// Differs from plainLog only in setting toRamLog, so choosing between the two decides that flag
// and nothing else.
CoordinatorAction rsLog(std::string text, int level = 0) {
    return logLine(level, true, std::move(text));
}

CoordinatorAction plainLog(std::string text, int level = 0) {
    return logLine(level, false, std::move(text));
}

CoordinatorAction ofKind(CoordinatorAction::Kind kind) {
    CoordinatorAction a;
    a.kind = kind;
    return a;
}

// Priorities print as the configuration gives them: 1, 0.5, 2.
std::string number(double value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

}  // namespace

// Copies _m.state at the moment of the call, so it has to come after the assignment it reports. It
// also announces a change of recorded primary while the state itself stays the same.
CoordinatorAction ReplCoordinator::stateChanged() const {
    CoordinatorAction a = ofKind(CoordinatorAction::Kind::kStateChanged);
    a.state = _m.state;
    return a;
}

// The id must be set before installConfig, which finds this member's own entry by it. The state is
// assigned last, so it is kStartup whatever installConfig made of it, and the actions from this
// first installation are dropped.
ReplCoordinator::ReplCoordinator(unsigned selfId, const CoordinatorConfig& config) {
    _self.id = selfId;
    installConfig(config);
    _m.state = MemberState::kStartup;
}

// Finds other members only: installConfig keeps this member's own entry out of _peers, so the own
// id gives null. The pointer refers into the vector and dies when installConfig replaces it.
const CoordinatorPeer* ReplCoordinator::peer(unsigned id) const {
    for (const CoordinatorPeer& p : _peers) {
        if (p.config.id == id)
            return &p;
    }
    return nullptr;
}

// The cast removes only the const that peer() adds; this method is itself non-const, so the
// records may be changed through it.
CoordinatorPeer* ReplCoordinator::mutablePeer(unsigned id) {
    return const_cast<CoordinatorPeer*>(peer(id));
}

// Returns a reference, which is why the name for an unknown id is a static string and not a
// temporary. A peer's name lasts only as long as its record, so copy it before installing a
// configuration.
const std::string& ReplCoordinator::fullName(unsigned id) const {
    if (id == _self.id)
        return _self.host;
    const CoordinatorPeer* const p = peer(id);
    static const std::string kNone;
    return p ? p->config.host : kNone;
}

// ---- Vote arithmetic.

int ReplCoordinator::totalVotes(CoordinatorActions* out) {
    // With out null the total is still returned, and the warning stays pending for a call that
    // passes a list, as onElectReplies does. The flag makes the warning appear once, not at each
    // count.
    int total = _self.votes;
    for (const CoordinatorPeer& p : _peers)
        total += p.config.votes;
    if (total % 2 == 0 && total != 0 && !_m.evenVotesWarned && out) {
        _m.evenVotesWarned = true;
        out->push_back(rsLog("replSet total number of votes is even - add arbiter or give one member an extra vote"));
    }
    return total;
}

// Counts votes, not members, and needs strictly more than half: 3 of 5 passes (6 > 5), 2 of 4 does
// not (4 > 4). The own votes count without any health test.
bool ReplCoordinator::majorityUp() {
    int up = _self.votes;
    for (const CoordinatorPeer& p : _peers) {
        if (p.up())
            up += p.config.votes;
    }
    return up * 2 > totalVotes();
}

// Unlike majorityUp this counts configured members, whatever their votes or health. Arbiters can
// lower the result: 5 members with one arbiter give min(3, 4) = 3, while 3 members with two
// arbiters give min(2, 1) = 1. An empty configuration gives 1.
int ReplCoordinator::majority() const {
    const int n = static_cast<int>(_config.members.size());
    int nonArbiters = 0;
    for (const CoordinatorMemberConfig& m : _config.members) {
        if (!m.arbiterOnly)
            nonArbiters++;
    }
    return n == 0 ? 1 : std::min(n / 2 + 1, nonArbiters);
}

// The wait ends at steppedDownUntil itself, since now equal to it already passes. A member in any
// state but kSecondary is ruled out, a running primary included.
bool ReplCoordinator::iAmPotentiallyHot(time_t now) const {
    return _self.potentiallyHot() && now >= _m.steppedDownUntil && _m.state == MemberState::kSecondary;
}

// If no peer is up, or none has reported a position, the default OpTime comes back. Callers read
// zero seconds as "nothing known about the others", so test for it before comparing.
OpTime ReplCoordinator::lastOtherOpTime() const {
    OpTime newest;
    for (const CoordinatorPeer& p : _peers) {
        if (p.up() && newest < p.opTime)
            newest = p.opTime;
    }
    return newest;
}

// Ids without a record are skipped, and the result is null when nothing is left. The strict
// comparison keeps the first id visited among equal priorities, so an equal never displaces it.
const CoordinatorMemberConfig* ReplCoordinator::mostElectable() const {
    const CoordinatorMemberConfig* best = nullptr;
    for (const unsigned id : _m.electable) {
        const CoordinatorMemberConfig* candidate = nullptr;
        if (id == _self.id) {
            candidate = &_self;
        } else if (const CoordinatorPeer* const p = peer(id)) {
            candidate = &p->config;
        }
        if (candidate && (!best || candidate->priority > best->priority))
            best = candidate;
    }
    return best;
}

// Copies the values out, so the snapshot does not follow later changes. The primary's host is
// filled in only when a primary is recorded.
ReplSetSnapshot ReplCoordinator::view() const {
    ReplSetSnapshot v;
    v.state = _m.state;
    v.primaryId = _m.primary;
    if (_m.primary)
        v.primaryHost = fullName(*_m.primary);
    v.majority = majority();
    v.configVersion = _config.version;
    v.configMemberCount = static_cast<int>(_config.members.size());
    v.electionTime = _m.electionTime;
    v.maintenanceMode = _m.maintenanceMode;
    v.steppedDownUntil = _m.steppedDownUntil;
    v.blockSync = _m.blockSync;
    return v;
}

// ---- Heartbeats.

void ReplCoordinator::markUp(const HeartbeatOutcome& outcome, CoordinatorPeer& mem, CoordinatorActions& out) {
    // Works on the record passed in, while _m.electable is changed directly. The lag tests further
    // down therefore mix this reply's values in mem with the stored records of the peers.
    mem.authIssue = false;
    // A zero upSince means the member was not counted as up, so the line is logged once per return
    // and not on each heartbeat.
    if (mem.upSince == 0) {
        out.push_back(rsLog("replSet member " + mem.config.host + " is up"));
        mem.upSince = outcome.lastHeartbeat;
    }
    mem.health = 1.0;
    mem.lastHeartbeatMessage = outcome.hbmsg;
    if (outcome.opTime)
        mem.opTime = *outcome.opTime;
    // A missing position above keeps the old one, but a missing election time clears it.
    // noteRemotePrimary depends on that: a null time makes this member give way instead of
    // comparing with a time from an earlier term.
    mem.electionTime = outcome.electionTime.value_or(OpTime());

    const unsigned id = mem.config.id;
    // Three cases: a reply silent about electability leaves it to the configuration, a "no"
    // removes the id, and a "yes" counts only if the member is also close enough to the newest
    // data.
    if (!outcome.electable) {
        if (mem.config.potentiallyHot())
            _m.electable.insert(id);
        else
            _m.electable.erase(id);
    } else if (!*outcome.electable) {
        _m.electable.erase(id);
    } else {
        // The member is first held against this member's own position; if it lags by more than
        // kElectableLagSecs it is removed whatever the other peers report.
        const std::int64_t theirSecs = mem.opTime.getSecs();
        const std::int64_t ourSecs = _m.lastOpTimeWritten.getSecs();
        if (theirSecs < ourSecs - kElectableLagSecs) {
            _m.electable.erase(id);
        } else {
            // With no position known from a peer that is up, or with a lag behind the freshest,
            // the set is left as it was: the id is neither added nor removed.
            const std::int64_t freshestSecs = lastOtherOpTime().getSecs();
            if (freshestSecs != 0 && theirSecs >= freshestSecs - kElectableLagSecs)
                _m.electable.insert(id);
        }
    }
}

// Returns false, with health, state and electability untouched, when the member has itself
// contacted us recently: then only our request failed. True means the failure was recorded.
bool ReplCoordinator::markDown(CoordinatorPeer& mem, const std::string& message, std::int64_t nowMillis,
                               CoordinatorActions& out) {
    // Heartbeat arrival times are kept in seconds, so the milliseconds are divided first.
    // downSince below takes the milliseconds as they are.
    if (justHeartbeated(mem.lastHeartbeatRecv, static_cast<time_t>(nowMillis / 1000))) {
        out.push_back(rsLog("replset info " + mem.config.host + " just heartbeated us, but our heartbeat failed: " +
                            message + ", not changing state"));
        return false;
    }
    mem.authIssue = false;
    mem.health = 0.0;
    // True for a member that was up or has never been recorded as down. Further failures skip the
    // block, so downSince keeps the start of the outage and the log line is not repeated.
    if (mem.upSince != 0 || mem.downSince == 0) {
        mem.upSince = 0;
        mem.downSince = nowMillis;
        mem.state = MemberState::kDown;
        out.push_back(rsLog("replSet info " + mem.config.host + " is down (or slow to respond): " + message));
    }
    mem.lastHeartbeatMessage = message;
    _m.electable.erase(mem.config.id);
    return true;
}

// An outcome for an id that is not a peer, such as a late one for a member that has left the
// configuration, yields an empty list and changes nothing.
CoordinatorActions ReplCoordinator::onHeartbeat(const HeartbeatOutcome& outcome, std::int64_t nowMillis) {
    CoordinatorActions out;
    CoordinatorPeer* const stored = mutablePeer(outcome.id);
    if (!stored)
        return out;
    // The round is marked on a copy, as health polling marks its own copy
    // of the record: the member's electability is judged against the
    // records as they were before the round, its own included.
    CoordinatorPeer mem = *stored;
    markHeartbeat(outcome, mem, nowMillis, out);
    // Both comparisons must come before the copy is moved into the stored record, after which old
    // and new are the same.
    const bool newState = mem.state != stored->state;
    const bool changed = mem.health != stored->health || newState;
    *stored = std::move(mem);
    if (newState)
        out.push_back(rsLog("replSet member " + stored->config.host + " is now in state " + toString(stored->state)));
    const time_t now = static_cast<time_t>(nowMillis / 1000);
    // The timer is shared by all peers, so frequent heartbeats without news lead to one check per
    // interval and not one per heartbeat. A change of health or state is checked at once.
    if (changed || now - _m.lastStateCheck > kStateCheckSecs) {
        _m.lastStateCheck = now;
        CoordinatorActions check = checkNewState(now);
        out.insert(out.end(), check.begin(), check.end());
    }
    return out;
}

// Returns false only when markDown chose to keep the member as it was. onHeartbeat does not need
// the result, because it compares the records itself.
bool ReplCoordinator::markHeartbeat(const HeartbeatOutcome& outcome, CoordinatorPeer& mem, std::int64_t nowMillis,
                                    CoordinatorActions& out) {
    mem.lastHeartbeat = outcome.lastHeartbeat;
    // A reply's state is taken whatever the reply says otherwise; a failure
    // then marks the member down over it.
    if (outcome.state)
        mem.state = *outcome.state;
    if (outcome.ok) {
        markUp(outcome, mem, out);
        return true;
    }
    // The member answered but refused us, so it becomes kUnknown rather than kDown, and the test
    // for a recent heartbeat in markDown is not applied. The flag is what checkAuthIssues counts.
    if (outcome.authIssue) {
        mem.authIssue = true;
        mem.state = MemberState::kUnknown;
        mem.health = 0.0;
        _m.electable.erase(mem.config.id);
        return true;
    }
    return markDown(mem, outcome.message, nowMillis, out);
}

// Feeds the test in markDown that keeps a member from being declared down while it still contacts
// us. Unknown ids are ignored.
void ReplCoordinator::noteHeartbeatReceived(unsigned id, time_t now) {
    if (CoordinatorPeer* const p = mutablePeer(id))
        p->lastHeartbeatRecv = now;
}

// ---- The state check.

void ReplCoordinator::reviewElectability(time_t now, CoordinatorActions& out) {
    // This member's own electability is decided anew on each check, so an earlier entry never
    // outlives a lost majority, a freeze or a growing lag. With otherOp at 0 there is nobody to
    // lag behind and the last test passes.
    const std::int64_t otherOp = lastOtherOpTime().getSecs();
    const std::int64_t ourOp = _m.lastOpTimeWritten.getSecs();
    if (majorityUp() && iAmPotentiallyHot(now) && (otherOp == 0 || ourOp >= otherOp - kElectableLagSecs))
        _m.electable.insert(_self.id);
    else
        _m.electable.erase(_self.id);
    const CoordinatorPeer* const primaryPeer = _m.primary ? peer(*_m.primary) : nullptr;
    // A recorded primary without a record (one that left the set) is
    // forgotten further on; no step-down is asked of it.
    if (const CoordinatorMemberConfig* const best = mostElectable();
        best && _m.primary && (*_m.primary == _self.id || primaryPeer)) {
        // The condition above guarantees a record here when the primary is another member, so
        // primaryPeer is not null.
        const CoordinatorMemberConfig& primary = *_m.primary == _self.id ? _self : primaryPeer->config;
        // The own record's heartbeat position is never filled: this member
        // does not ask itself to take over.
        const std::int64_t bestOp = best->id == _self.id ? 0 : peer(best->id)->opTime.getSecs();
        // A higher priority alone is not enough: the candidate must also be near the newest
        // position, or the handover would go to a member with old data. With otherOp 1000 and
        // bestOp 998 the line reports 2 seconds behind.
        if (best->priority > primary.priority && otherOp != 0 && bestOp >= otherOp - kElectableLagSecs) {
            out.push_back(plainLog("stepping down " + primary.host + " (priority " + number(primary.priority) +
                                   "), " + best->host + " is priority " + number(best->priority) + " and " +
                                   std::to_string(otherOp - bestOp) + " seconds behind"));
            // A local primary steps down on the spot; a remote one is only asked. Its record stays
            // until heartbeats show that it is no longer primary.
            if (primary.id == _self.id) {
                relinquishInto(out);
            } else {
                CoordinatorAction send = ofKind(CoordinatorAction::Kind::kSendStepDown);
                send.hosts = {primary.host};
                out.push_back(std::move(send));
            }
        }
    }
}

// The order matters: refresh electability, drop a stale primary, look for a remote one, and only
// then consider the own role. A later step relies on the earlier ones having cleaned up
// _m.primary.
CoordinatorActions ReplCoordinator::checkNewState(time_t now) {
    CoordinatorActions out;
    if (_m.electionInProgress)
        return out;

    reviewElectability(now, out);
    checkAuthIssues(out);

    if (_m.primary && *_m.primary != _self.id) {
        const CoordinatorPeer* const p = peer(*_m.primary);
        if (!p || !p->up() || p->state != MemberState::kPrimary) {
            // Being primary goes together with recording oneself as primary, so another member's
            // id in the record while in kPrimary would mean broken bookkeeping.
            verify(_m.state != MemberState::kPrimary);
            _m.primary.reset();
            out.push_back(stateChanged());
        }
    }

    bool two = false;
    // Either result ends the check. With two primaries in sight nothing is recorded, and no
    // election starts; a later check sees whether one has given way.
    if (findRemotePrimary(out, two) || two) {
        if (two)
            out.push_back(rsLog("replSet info two primaries (transiently)"));
        return out;
    }

    if (_m.primary) {
        if (*_m.primary == _self.id) {
            if (lostMajority()) {
                out.push_back(rsLog("can't see a majority of the set, relinquishing primary"));
                relinquishInto(out);
            }
        } else {
            CoordinatorAction msg = ofKind(CoordinatorAction::Kind::kSetHeartbeatMessage);
            msg.text = "error p != rs->self in checkNewState";
            out.push_back(std::move(msg));
            out.push_back(rsLog("replSet " + fullName(*_m.primary)));
            out.push_back(rsLog("replSet " + _self.host));
        }
        return out;
    }

    if (!iAmPotentiallyHot(now)) {
        // The counter is raised after the test, so the line appears on the 1st, 17th and 33rd such
        // check and not on each one.
        if (_m.cannotElectChecks++ % 16 == 0)
            out.push_back(plainLog("replSet I don't see a primary and I can't elect myself"));
        return out;
    }
    if (!majorityUp()) {
        const int n = ++_m.noMajorityChecks;
        // Repeated misses become less prominent: one level for having missed more than five times,
        // another for following the last miss by under 60 seconds. A sixth miss ten seconds after
        // the fifth is logged at level 2.
        const int level = (n > 5 ? 1 : 0) + (now < _m.noMajorityLast + 60 ? 1 : 0);
        out.push_back(rsLog("replSet can't see a majority, will not try to elect self", level));
        _m.noMajorityLast = now;
        return out;
    }
    // reviewElectability has just set or removed this entry. Its presence adds the freshness
    // condition that the two tests above do not cover.
    if (_m.electable.count(_self.id) == 0)
        return out;

    // From here on checks return at once. The caller has to answer kStartElection with
    // startElection and carry the election on, because only its steps lower the flag again.
    _m.electionInProgress = true;
    out.push_back(ofKind(CoordinatorAction::Kind::kStartElection));
    return out;
}

CoordinatorActions ReplCoordinator::startElection(time_t now) {
    CoordinatorActions out;
    // Tested again because a freeze may have arrived between the check that asked for the election
    // and this call.
    if (now < _m.steppedDownUntil) {
        _m.electionInProgress = false;
        return out;
    }
    // A member with no data at all must not win, so it drops out before asking anyone.
    if (_m.lastOpTimeWritten.isNull()) {
        out.push_back(rsLog("replSet info not trying to elect self, do not yet have a complete set of data from any "
                            "point in time"));
        _m.electionInProgress = false;
        return out;
    }
    // Members with any health other than 0 are asked, including those at 0.1 that installConfig
    // added and that have not been heard from yet. The action is issued even with no hosts, and
    // the election flag stays up.
    CoordinatorAction fresh = ofKind(CoordinatorAction::Kind::kSendFresh);
    for (const CoordinatorPeer& p : _peers) {
        if (p.health != 0.0)
            fresh.hosts.push_back(p.config.host);
    }
    out.push_back(std::move(fresh));
    return out;
}

void ReplCoordinator::checkAuthIssues(CoordinatorActions& out) {
    int down = 0;
    int authIssues = 0;
    for (const CoordinatorPeer& p : _peers) {
        if (!p.up()) {
            down++;
            if (p.authIssue)
                authIssues++;
        }
    }
    // One reachable peer is enough to prevent blocking, and so is an outage with no authentication
    // failure in it. With 3 peers down and one refusing us it blocks; with 2 of 3 down it does
    // not. Without peers authIssues stays 0.
    const bool block = authIssues > 0 && down == static_cast<int>(_peers.size());
    if (block) {
        out.push_back(plainLog("replset error could not reach/authenticate against any members"));
        if (_m.primary == _self.id) {
            out.push_back(rsLog("auth problems, relinquishing primary"));
            // Has to precede setBlockSync: relinquishing issues the action that closes a primary's
            // connections, whereas the move to kRecovering alone would leave the primary role
            // without it.
            relinquishInto(out);
        }
    }
    // Called with false as well, so the block is lifted by the first check that no longer finds
    // the condition.
    CoordinatorActions blocked = setBlockSync(block);
    out.insert(out.end(), blocked.begin(), blocked.end());
}

// Records the primary only when exactly one is found. On a second one it returns false with two
// set, before noting either, so callers must look at both results.
bool ReplCoordinator::findRemotePrimary(CoordinatorActions& out, bool& two) {
    two = false;
    const CoordinatorPeer* found = nullptr;
    for (const CoordinatorPeer& p : _peers) {
        if (p.state == MemberState::kPrimary && p.up()) {
            if (found) {
                two = true;
                return false;
            }
            found = &p;
        }
    }
    if (found)
        noteRemotePrimary(*found, out);
    return found != nullptr;
}

void ReplCoordinator::noteRemotePrimary(const CoordinatorPeer& m, CoordinatorActions& out) {
    // An empty optional never equals an id, so this returns only if the member is already the
    // recorded primary, and repeated checks issue nothing new.
    if (_m.primary == m.config.id)
        return;
    if (_self.arbiterOnly) {
        _m.state = MemberState::kArbiter;
        _m.primary = m.config.id;
        out.push_back(stateChanged());
        return;
    }
    if (_m.state == MemberState::kPrimary) {
        // Of two primaries the one elected later has the set's newest
        // majority behind it; the one elected earlier gives way, whichever
        // sees the other first. A member that reports no election time is
        // given way to.
        if (!m.electionTime.isNull() && m.electionTime < _m.electionTime) {
            // Returning leaves this member recorded as primary. The comparison is strict, so equal
            // election times do not get here: this member then steps down.
            out.push_back(plainLog("another primary seen in replicaset, " + m.config.host +
                                   " was elected before this member; staying primary"));
            return;
        }
        out.push_back(plainLog("stepping down; another primary seen in replicaset"));
        relinquishInto(out);
    }
    // Holds because relinquishInto has turned a primary into kSecondary and cleared the record,
    // which is now free for the other member.
    verify(_m.state != MemberState::kPrimary);
    _m.primary = m.config.id;
    out.push_back(stateChanged());
}

// ---- Elections.

CoordinatorActions ReplCoordinator::onFreshReplies(const std::vector<ElectionReply>& replies, time_t now,
                                                   int random, time_t processStart) {
    // Failed replies only clear allUp; a single fresher, newer or vetoing reply ends the attempt,
    // whatever the others say.
    CoordinatorActions out;
    // Each early exit goes through this, so that state checks can run again. Only the path that
    // issues the elect request returns with the flag still up.
    const auto end = [&] {
        _m.electionInProgress = false;
        return out;
    };
    const OpTime ord = _m.lastOpTimeWritten;
    bool allUp = true;
    int nTies = 0;
    int good = 0;
    for (const ElectionReply& reply : replies) {
        if (!reply.ok) {
            allUp = false;
            continue;
        }
        if (reply.fresher) {
            out.push_back(rsLog("not electing self, we are not freshest"));
            return end();
        }
        if (reply.opTime == ord)
            nTies++;
        // The reply did not claim to be fresher, yet its position is ahead of ours. Given that
        // contradiction the attempt is dropped rather than continued on uncertain data.
        if (!(reply.opTime <= ord)) {
            out.push_back(rsLog("replSet warning caught unexpected exception in electSelf() remoteOrd <= ord"));
            return end();
        }
        if (reply.veto) {
            out.push_back(rsLog(reply.errmsg ? "not electing self, " + reply.host + " would veto with '" +
                                                   *reply.errmsg + "'"
                                             : "not electing self, " + reply.host + " would veto"));
            return end();
        }
        good++;
    }
    out.push_back(rsLog("replSet dev we are freshest of up nodes, nok:" + std::to_string(good) +
                            " nTies:" + std::to_string(nTies),
                        1));

    CoordinatorAction clear = ofKind(CoordinatorAction::Kind::kSetHeartbeatMessage);
    clear.level = 9;
    // Issued before the grace test, so that when the waiting message applies it is the later of
    // the two and stays in force.
    out.push_back(std::move(clear));
    // Shortly after startup an unreachable member may simply not be ready yet and could hold newer
    // data. Once the grace period is over, missing members no longer stop the election.
    if (!allUp && now - processStart < kNotAllUpGraceSecs) {
        CoordinatorAction msg = ofKind(CoordinatorAction::Kind::kSetHeartbeatMessage);
        msg.text = "not electing self, not all members up and we have been up less than 5 minutes";
        out.push_back(std::move(msg));
        return end();
    }

    // On a tie every member but the one with id 0 sleeps once at random, so
    // that the tied members do not keep asking at the same moments.
    if (nTies != 0 && _self.id != 0 && !_m.sleptBeforeRetry) {
        // Remembers the sleep so that the next attempt goes through even if the tie is still
        // there; otherwise tied members could wait forever.
        _m.sleptBeforeRetry = true;
        CoordinatorAction retry = ofKind(CoordinatorAction::Kind::kRetryAfterSleep);
        // For a random number that is not negative the wait is 50 to 1049 milliseconds: 2345 gives
        // 345 + 50 = 395.
        retry.millis = random % 1000 + 50;
        out.push_back(std::move(retry));
        return end();
    }
    _m.sleptBeforeRetry = false;

    _m.electionStart = now;
    // This member votes for itself under the same rule as for others, so it cannot stand while its
    // vote for someone else still holds.
    if (!castVote(_self.id, now, out)) {
        out.push_back(rsLog("replSet not trying to elect self as responded yea to someone else recently"));
        return end();
    }
    out.push_back(rsLog("replSet info electSelf " + std::to_string(_self.id)));
    // Kept so that onElectReplies can discard votes gathered under a configuration that has since
    // been replaced.
    _m.electionConfigVersion = _config.version;
    CoordinatorAction elect = ofKind(CoordinatorAction::Kind::kSendElect);
    for (const CoordinatorPeer& p : _peers) {
        if (p.health != 0.0)
            elect.hosts.push_back(p.config.host);
    }
    out.push_back(std::move(elect));
    return out;
}

CoordinatorActions ReplCoordinator::onElectReplies(const std::vector<ElectionReply>& replies, time_t now) {
    CoordinatorActions out;
    // Lowered before the result is judged, so that a lost election does not keep later checks from
    // starting another.
    _m.electionInProgress = false;
    int tally = _self.votes;
    for (const ElectionReply& reply : replies) {
        if (reply.ok)
            tally += reply.vote;
    }
    // Needs strictly more than half of all configured votes, not of those that answered: with 5 in
    // total a tally of 3 wins, with 4 in total a tally of 2 loses.
    if (tally * 2 <= totalVotes(&out)) {
        out.push_back(rsLog("replSet couldn't elect self, only received " + std::to_string(tally) + " votes"));
    } else if (now - _m.electionStart > kVoteLeaseSecs) {
        // By now the voters' leases may have run out and their votes may have gone to someone
        // else, so an apparent majority proves nothing.
        out.push_back(rsLog("replSet too much time passed during our election, ignoring result"));
    } else if (_config.version != _m.electionConfigVersion) {
        out.push_back(rsLog("replSet config version changed during our election, ignoring result"));
    } else {
        out.push_back(rsLog("replSet election succeeded, assuming primary role", 1));
        // Winning does not change the state yet. The member becomes primary only when the caller
        // reports back through onPrimaryAssumed.
        out.push_back(ofKind(CoordinatorAction::Kind::kAssumePrimary));
        return out;
    }
    // Any result but a win gives the own vote back, so it can go to another member without waiting
    // for the lease to end.
    releaseVote(_self.id);
    return out;
}

// Stores the election time that noteRemotePrimary later compares when a second primary shows up.
CoordinatorActions ReplCoordinator::onPrimaryAssumed(const OpTime& electedAt) {
    CoordinatorActions out;
    _m.state = MemberState::kPrimary;
    _m.primary = _self.id;
    _m.electionTime = electedAt;
    out.push_back(stateChanged());
    return out;
}

std::optional<int> ReplCoordinator::castVoteOn(LastVote& lastVote, unsigned id, time_t now, int votes,
                                               CoordinatorActions& out) {
    // One vote holds for kVoteLeaseSecs, and at exactly that age it still binds. The same id may
    // be granted again at any time, which renews the lease.
    if (lastVote.when + kVoteLeaseSecs < now || lastVote.who == id) {
        lastVote = {now, id};
        return votes;
    }
    out.push_back(rsLog("replSet not voting yea for " + std::to_string(id) + " voted for " +
                            std::to_string(lastVote.who) + ' ' + std::to_string(now - lastVote.when) + " secs ago",
                        1));
    // An empty result means refusal. It is distinct from 0, which is a granted vote from a member
    // that has no votes.
    return std::nullopt;
}

std::optional<int> ReplCoordinator::castVote(unsigned id, time_t now, CoordinatorActions& out) {
    return castVoteOn(_m.lastVote, id, now, _self.votes, out);
}

void ReplCoordinator::releaseVote(unsigned id) {
    // Clears only the time, which makes the lease look expired. A vote held by a different id is
    // left alone, so this cannot free a promise made to someone else.
    if (_m.lastVote.who == id)
        _m.lastVote.when = 0;
}

// Answers with the own votes for yes, 0 for no support and kVeto for an objection. The tests run
// from whether the request concerns this set at all to whether this particular candidate is
// acceptable.
int ReplCoordinator::electCmdReceived(const std::string& set, unsigned whoid, int cfgver, time_t now,
                                      CoordinatorActions& out) {
    const int myver = _config.version;
    const CoordinatorPeer* const hopeful = peer(whoid);
    const CoordinatorMemberConfig* const best = mostElectable();
    if (set != _config.setName) {
        out.push_back(rsLog("replSet error received an elect request for '" + set + "' but our set name is '" +
                            _config.setName + "'"));
        return 0;
    }
    // With an older configuration this member cannot judge the request and holds back its vote.
    // With a newer one it knows the candidate is out of date and vetoes.
    if (myver < cfgver)
        return 0;
    if (myver > cfgver) {
        out.push_back(rsLog("replSet electCmdReceived info got stale version # during election"));
        return kVeto;
    }
    // Must come before the tests below, which all read the candidate's record. This member's own
    // id ends up here too, as it has no peer record.
    if (!hopeful) {
        out.push_back(rsLog("replSet electCmdReceived couldn't find member with id " + std::to_string(whoid)));
        return kVeto;
    }
    if (_m.primary == _self.id) {
        out.push_back(rsLog("I am already primary, " + hopeful->config.host + " can try again once I've stepped down"));
        return kVeto;
    }
    if (_m.primary) {
        out.push_back(rsLog(hopeful->config.host + " is trying to elect itself but " + fullName(*_m.primary) +
                            " is already primary"));
        return kVeto;
    }
    if (best && best->priority > hopeful->config.priority) {
        out.push_back(plainLog(hopeful->config.host + " has lower priority than " + best->host));
        return kVeto;
    }
    // Casting comes last because it records the vote: a request turned down above must not use up
    // the lease and block a better candidate.
    const std::optional<int> vote = castVote(whoid, now, out);
    if (!vote) {
        out.push_back(rsLog("replSet voting no for " + hopeful->config.host + " already voted for another"));
        return 0;
    }
    out.push_back(rsLog("replSet info voting yea for " + hopeful->config.host + " (" + std::to_string(whoid) + ")"));
    CoordinatorAction leave = ofKind(CoordinatorAction::Kind::kLeaveSyncSource);
    leave.hosts = {hopeful->config.host};
    out.push_back(std::move(leave));
    return *vote;
}

// Only gives an opinion: no vote is cast and no state changes. reason is written only when the
// result is true, and a request without an id is not vetoed.
bool ReplCoordinator::checkVeto(std::optional<unsigned> id, std::string& reason) const {
    if (!id)
        return false;
    const CoordinatorPeer* const hopeful = peer(*id);
    const CoordinatorMemberConfig* const best = mostElectable();
    if (!hopeful) {
        reason = "replSet couldn't find member with id " + std::to_string(*id);
        return true;
    }
    // A primary objects only if the candidate is not ahead of it; a candidate with newer data
    // passes this test.
    if (_m.state == MemberState::kPrimary && _m.lastOpTimeWritten >= hopeful->opTime) {
        reason = "I am already primary, " + hopeful->config.host + " can try again once I've stepped down";
        return true;
    }
    if (_m.primary && *_m.primary != *id) {
        const CoordinatorPeer* const primaryPeer = peer(*_m.primary);
        // There is no peer record when the primary is this member or has left the set. The null
        // position then vetoes only a candidate that has none to show either.
        const OpTime primaryOp = primaryPeer ? primaryPeer->opTime : OpTime();
        if (primaryOp >= hopeful->opTime) {
            reason = hopeful->config.host + " is trying to elect itself but " + fullName(*_m.primary) +
                     " is already primary and more up-to-date";
            return true;
        }
    }
    if (best && best->priority > hopeful->config.priority) {
        reason = hopeful->config.host + " has lower priority than " + best->host;
        return true;
    }
    // Stricter than electCmdReceived, which does not ask whether the candidate is in the electable
    // set.
    if (_m.electable.count(*id) == 0) {
        reason = "I don't think " + hopeful->config.host + " is electable";
        return true;
    }
    return false;
}

// ---- Becoming and leaving primary.

void ReplCoordinator::relinquishInto(CoordinatorActions& out) {
    CoordinatorAction act = ofKind(CoordinatorAction::Kind::kRelinquish);
    // Taken before the state changes, so the action tells the caller which role was given up. No
    // separate state-changed action is added.
    act.state = _m.state;
    if (_m.state == MemberState::kPrimary) {
        _m.state = MemberState::kSecondary;
        _m.primary.reset();
        act.closeSockets = true;
        act.resetSharding = true;
    } else if (_m.state == MemberState::kStartup2) {
        // A member still starting up holds no sharding state to forget.
        _m.state = MemberState::kRecovering;
    } else {
        // Any other state is kept, and so is the recorded primary; only the sharding reset is
        // requested.
        act.resetSharding = true;
    }
    out.push_back(std::move(act));
}

// A primary gives up its role in full; any other member just clears the record, and says so only
// if there was one.
CoordinatorActions ReplCoordinator::forgetPrimary() {
    CoordinatorActions out;
    if (_m.state == MemberState::kPrimary) {
        relinquishInto(out);
    } else if (_m.primary) {
        _m.primary.reset();
        out.push_back(stateChanged());
    }
    return out;
}

CoordinatorActions ReplCoordinator::relinquish() {
    CoordinatorActions out;
    relinquishInto(out);
    return out;
}

// An empty optional means this member was not primary and nothing changed. With now 1000 and 60
// seconds it cannot stand again before 1060.
std::optional<CoordinatorActions> ReplCoordinator::stepDown(int seconds, time_t now) {
    if (_m.state != MemberState::kPrimary)
        return std::nullopt;
    CoordinatorActions out;
    _m.steppedDownUntil = now + seconds;
    out.push_back(rsLog("replSet info stepping down as primary secs=" + std::to_string(seconds)));
    relinquishInto(out);
    return out;
}

CoordinatorActions ReplCoordinator::freeze(int seconds, time_t now) {
    CoordinatorActions out;
    // Zero also cancels the wait left by an earlier stepDown, because both use steppedDownUntil.
    if (seconds == 0) {
        _m.steppedDownUntil = 0;
        out.push_back(rsLog("replSet info 'unfreezing'"));
    } else if (_m.state == MemberState::kPrimary) {
        out.push_back(rsLog("replSet info received freeze command but we are primary"));
    } else {
        _m.steppedDownUntil = now + seconds;
        out.push_back(rsLog("replSet info 'freezing' for " + std::to_string(seconds) + " seconds"));
    }
    return out;
}

std::optional<CoordinatorActions> ReplCoordinator::setMaintenanceMode(bool enter) {
    if (_m.state == MemberState::kPrimary)
        return std::nullopt;
    CoordinatorActions out;
    if (enter) {
        // The count is logged before it is raised here and after it is lowered on leaving, so it
        // always gives the other tasks: two entries log 0 and 1, two exits log 1 and 0.
        out.push_back(rsLog("replSet going into maintenance mode (" + std::to_string(_m.maintenanceMode) +
                            " other tasks)"));
        _m.maintenanceMode++;
        CoordinatorActions changed = changeState(MemberState::kRecovering);
        out.insert(out.end(), changed.begin(), changed.end());
    } else {
        // Leaving more often than entering is refused with an empty optional, which keeps the
        // counter from going below zero.
        if (_m.maintenanceMode <= 0)
            return std::nullopt;
        // Leaving does not change the state, even at zero; goLiveAsSecondary makes that move once
        // no task is left.
        _m.maintenanceMode--;
        out.push_back(rsLog("leaving maintenance mode (" + std::to_string(_m.maintenanceMode) + " other tasks)"));
    }
    fassert(16844, _m.maintenanceMode >= 0);
    return out;
}

CoordinatorActions ReplCoordinator::setBlockSync(bool block) {
    CoordinatorActions out;
    // The action goes out only when the setting flips, although checkAuthIssues calls this on each
    // state check.
    if (block != _m.blockSync) {
        _m.blockSync = block;
        CoordinatorAction act = ofKind(CoordinatorAction::Kind::kBlockSync);
        act.flag = block;
        out.push_back(std::move(act));
    }
    // Applied on each call with block set, so a member that changed state in the meantime is put
    // back into kRecovering. Lifting the block leaves the state to goLiveAsSecondary.
    if (block) {
        CoordinatorActions changed = changeState(MemberState::kRecovering);
        out.insert(out.end(), changed.begin(), changed.end());
    }
    return out;
}

// The way back from states such as kRecovering or kRollback. An empty list means the member was
// not moved, and kFatal is not left this way.
CoordinatorActions ReplCoordinator::goLiveAsSecondary() {
    if (_m.maintenanceMode > 0 || _m.blockSync || _m.state == MemberState::kPrimary ||
        _m.state == MemberState::kSecondary || _m.state == MemberState::kFatal)
        return {};
    return changeState(MemberState::kSecondary);
}

CoordinatorActions ReplCoordinator::enterRollback() {
    if (_m.state != MemberState::kSecondary)
        return {};
    return changeState(MemberState::kRollback);
}

CoordinatorActions ReplCoordinator::fatal() {
    CoordinatorActions out;
    // Assigned directly instead of through changeState, which forgets the primary only when it is
    // this member; here the record is cleared whoever holds it.
    _m.state = MemberState::kFatal;
    _m.primary.reset();
    CoordinatorAction changed = stateChanged();
    // Stored without the state's log line.
    changed.flag = true;
    out.push_back(std::move(changed));
    out.push_back(rsLog("replSet error fatal, stopping replication"));
    return out;
}

// Keeps state and recorded primary in step for this member: entering kPrimary records it, leaving
// clears it. Another member's entry survives a change between other states. The same state again
// yields no action.
CoordinatorActions ReplCoordinator::changeState(MemberState state) {
    CoordinatorActions out;
    if (state == _m.state)
        return out;
    if (_m.state == MemberState::kPrimary && _m.primary == _self.id)
        _m.primary.reset();
    _m.state = state;
    if (state == MemberState::kPrimary)
        _m.primary = _self.id;
    out.push_back(stateChanged());
    return out;
}

// ---- Configurations.

CoordinatorActions ReplCoordinator::msgReceivedNewConfig(const CoordinatorConfig& config) {
    CoordinatorActions out;
    // Only compares versions; an equal one counts as already known, so receiving the same
    // configuration twice installs nothing.
    if (config.version > _config.version) {
        // The installation is a step of its own (installConfig), taken once
        // the configuration is saved and its records are built.
        out.push_back(ofKind(CoordinatorAction::Kind::kInstallConfig));
    } else {
        out.push_back(rsLog("replSet info msgReceivedNewConfig but version isn't higher " +
                            std::to_string(config.version) + ' ' + std::to_string(_config.version)));
    }
    return out;
}

// Replaces the configuration and peer records, then repairs whatever still refers to members that
// are gone. A full installation rebuilds each peer record; otherwise records of unchanged members
// are carried over.
CoordinatorActions ReplCoordinator::installConfig(const CoordinatorConfig& config, bool full) {
    CoordinatorActions out;
    // Settled first, because forgetting and restoring the primary applies only if this member
    // stays. The case where it is left out is handled at the end.
    bool selfNamed = false;
    for (const CoordinatorMemberConfig& m : config.members)
        selfNamed = selfNamed || m.id == _self.id;
    // A full installation forgets the primary (a primary relinquishes) and
    // then records again the one it had when that member stays in the set,
    // this member included.
    std::optional<unsigned> keptPrimary;
    if (full && selfNamed) {
        // Read before forgetPrimary clears it.
        keptPrimary = _m.primary;
        out = forgetPrimary();
    }

    // Built separately because the loop still looks up the old records through peer().
    std::vector<CoordinatorPeer> peers;
    bool selfFound = false;
    for (const CoordinatorMemberConfig& m : config.members) {
        if (m.id == _self.id) {
            _self = m;
            selfFound = true;
            continue;
        }
        // A known member on the same host keeps its health, position and times. A new or moved one
        // gets health 0.1 if a configuration was already in place: not 0, so an election asks it
        // even before its first heartbeat.
        CoordinatorPeer p;
        if (const CoordinatorPeer* const known = peer(m.id); !full && known && known->config.host == m.host)
            p = *known;
        else if (!full && _config.version >= 0)
            p.health = 0.1;
        // Set even on a carried-over record, so new votes and priority take effect at once.
        p.config = m;
        peers.push_back(std::move(p));
    }
    _config = config;
    _peers = std::move(peers);
    if (keptPrimary) {
        if (*keptPrimary == _self.id) {
            // Takes the role back without a new election; the recorded election time is not
            // touched.
            CoordinatorActions changed = changeState(MemberState::kPrimary);
            out.insert(out.end(), changed.begin(), changed.end());
        } else if (peer(*keptPrimary)) {
            verify(_m.state != MemberState::kPrimary);
            _m.primary = keptPrimary;
            out.push_back(stateChanged());
        }
    }

    // Ids that left the set leave the electable set, and a recorded primary
    // that left it (or moved to another host) is forgotten: the next check
    // must not treat a stale record as the primary.
    for (auto it = _m.electable.begin(); it != _m.electable.end();) {
        // The own id is spared because it has no peer record; the next check decides about it.
        if (*it != _self.id && !peer(*it))
            it = _m.electable.erase(it);
        else
            ++it;
    }
    if (_m.primary && *_m.primary != _self.id && !peer(*_m.primary)) {
        _m.primary.reset();
        out.push_back(stateChanged());
    }
    if (!selfFound && _m.state != MemberState::kRemoved) {
        // Relinquishing first issues the action that closes a primary's connections; the change to
        // kRemoved would not do that.
        if (_m.state == MemberState::kPrimary)
            relinquishInto(out);
        CoordinatorActions changed = changeState(MemberState::kRemoved);
        out.insert(out.end(), changed.begin(), changed.end());
        // changeState forgets only a primary that is this member, so a remote one has to be
        // cleared here.
        _m.primary.reset();
    }
    return out;
}

}  // namespace telvo
