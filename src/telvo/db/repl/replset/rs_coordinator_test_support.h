// Helpers for the table tests of ReplCoordinator: members and
// configurations by id (member id's host is "h<id>:1"), a coordinator set
// up with what heartbeats taught of its peers, every action as one short
// text, and playElection / playCheck, which play an election's rounds (or a
// state check and the election it starts) against scripted answers the way
// the state manager's thread carries them out. All in memory, one thread;
// for tests only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/repl/replset/rs_coordinator.h"

namespace telvo::coordinator_test {

constexpr time_t kCoordNow = 1000000;

// "host:port" of member id.
inline std::string coordHost(unsigned id) {
    return "h" + std::to_string(id) + ":1";
}

inline CoordinatorMemberConfig memberCfg(unsigned id, double priority = 1.0, bool arbiter = false, int votes = 1) {
    CoordinatorMemberConfig m;
    m.id = id;
    m.host = coordHost(id);
    m.priority = priority;
    m.arbiterOnly = arbiter;
    m.votes = votes;
    return m;
}

inline CoordinatorConfig coordConfig(std::vector<CoordinatorMemberConfig> members, int version = 3) {
    CoordinatorConfig c;
    c.setName = "rs0";
    c.version = version;
    c.members = std::move(members);
    return c;
}

// Every action as one short text, so that a table row reads as the log and
// the commands the step gives.
inline std::vector<std::string> actionSummary(const CoordinatorActions& actions) {
    std::vector<std::string> out;
    for (const CoordinatorAction& a : actions) {
        std::string hosts;
        for (const std::string& h : a.hosts)
            hosts += (hosts.empty() ? "" : ",") + h;
        switch (a.kind) {
            case CoordinatorAction::Kind::kLog:
                out.push_back((a.toRamLog ? "rs" : "log") + std::string(a.level ? std::to_string(a.level) : "") +
                              ": " + a.text);
                break;
            case CoordinatorAction::Kind::kSetHeartbeatMessage:
                out.push_back("hbmsg: " + a.text);
                break;
            case CoordinatorAction::Kind::kRelinquish:
                out.push_back(std::string("relinquish") + (a.closeSockets ? " sockets" : "") +
                              (a.resetSharding ? " sharding" : ""));
                break;
            case CoordinatorAction::Kind::kStateChanged:
                out.push_back(std::string("state ") + toString(a.state));
                break;
            case CoordinatorAction::Kind::kBlockSync:
                out.push_back(std::string("blockSync ") + (a.flag ? "on" : "off"));
                break;
            case CoordinatorAction::Kind::kSendStepDown:
                out.push_back("stepDown " + hosts);
                break;
            case CoordinatorAction::Kind::kStartElection:
                out.push_back("startElection");
                break;
            case CoordinatorAction::Kind::kSendFresh:
                out.push_back("fresh " + hosts);
                break;
            case CoordinatorAction::Kind::kRetryAfterSleep:
                out.push_back("sleep " + std::to_string(a.millis));
                break;
            case CoordinatorAction::Kind::kSendElect:
                out.push_back("elect " + hosts);
                break;
            case CoordinatorAction::Kind::kAssumePrimary:
                out.push_back("assumePrimary");
                break;
            case CoordinatorAction::Kind::kLeaveSyncSource:
                out.push_back("leaveSyncSource " + hosts);
                break;
            case CoordinatorAction::Kind::kInstallConfig:
                out.push_back("installConfig");
                break;
        }
    }
    return out;
}

// What heartbeats taught of one peer.
struct PeerSeen {
    unsigned id;
    double health;
    MemberState state;
    unsigned opSecs = 100;
    unsigned electedSecs = 0;
    bool authIssue = false;
};

// A coordinator for members 0..n-1 (this one is 0 unless given), in state,
// with the peers as seen and the own newest operation at ownOpSecs.
struct CoordSetup {
    std::vector<CoordinatorMemberConfig> members;
    MemberState state = MemberState::kSecondary;
    std::optional<unsigned> primary;
    std::vector<PeerSeen> seen;
    unsigned ownOpSecs = 100;
    unsigned selfId = 0;
    unsigned electedSecs = 0;
};

// Puts member id into the coordinator's electable set, as a heartbeat that
// found it electable would.
inline void seedElectable(ReplCoordinator& c, unsigned id) {
    ReplCoordinator::Memory memory = c.memory();
    memory.electable.insert(id);
    c.restore(memory);
}

inline ReplCoordinator buildCoordinator(const CoordSetup& s) {
    ReplCoordinator c(s.selfId, coordConfig(s.members));
    c.setState(s.state);
    c.setPrimary(s.primary);
    c.setLastOpTimeWritten(OpTime(s.ownOpSecs, 1));
    for (const PeerSeen& p : s.seen) {
        CoordinatorPeer* const record = c.mutablePeer(p.id);
        record->health = p.health;
        record->state = p.state;
        record->opTime = OpTime(p.opSecs, 1);
        record->electionTime = p.electedSecs ? OpTime(p.electedSecs, 1) : OpTime();
        record->authIssue = p.authIssue;
        if (p.health > 0 && record->config.potentiallyHot())
            seedElectable(c, p.id);
    }
    if (s.electedSecs)
        c.onPrimaryAssumed(OpTime(s.electedSecs, 1));
    return c;
}

constexpr auto kAsPrimary = MemberState::kPrimary;
constexpr auto kAsSecondary = MemberState::kSecondary;
constexpr auto kAsDown = MemberState::kDown;


// What one other member answers in an election: its freshness reply and
// its vote. A member without an answer does not reply (ok false).
struct FarAnswer {
    bool fresher = false;
    bool veto = false;
    std::optional<std::string> errmsg;
    OpTime opTime;
    int vote = 0;
};

// What an election played in memory did: every action of its steps in
// order (see actionSummary), the hosts each round was sent to, and the
// sleeps after a tie.
struct ElectionPlay {
    std::vector<std::string> actions;
    std::vector<std::vector<std::string>> freshRounds;
    std::vector<std::vector<std::string>> electRounds;
    std::vector<int> slept;

    // How many times line is among the actions.
    int count(const std::string& line) const {
        int n = 0;
        for (const std::string& a : actions)
            n += a == line;
        return n;
    }
};

// When the play runs and what the process's clock and random draw say.
struct ElectionClock {
    time_t now = kCoordNow;
    // Seconds since the process started.
    time_t uptime = 1000;
    int random = 1234;
};

namespace detail {
inline const CoordinatorAction* actionOf(const CoordinatorActions& actions, CoordinatorAction::Kind kind) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind == kind)
            return &a;
    }
    return nullptr;
}
inline void note(ElectionPlay& play, const CoordinatorActions& actions) {
    const std::vector<std::string> summary = actionSummary(actions);
    play.actions.insert(play.actions.end(), summary.begin(), summary.end());
}
inline std::vector<ElectionReply> answersTo(const CoordinatorAction& send,
                                            const std::map<std::string, FarAnswer>& answers) {
    std::vector<ElectionReply> replies;
    for (const std::string& host : send.hosts) {
        ElectionReply reply;
        reply.host = host;
        if (const auto it = answers.find(host); it != answers.end()) {
            reply.ok = true;
            reply.fresher = it->second.fresher;
            reply.veto = it->second.veto;
            reply.errmsg = it->second.errmsg;
            reply.opTime = it->second.opTime;
            reply.vote = it->second.vote;
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}
}  // namespace detail

// One election attempt (electSelf) as the state manager's thread carries it
// out: the first step, the freshness round, the vote round and, when won,
// the state taking effect at clock.now; answers by host.
inline void playElection(ReplCoordinator& c, const std::map<std::string, FarAnswer>& answers,
                         const ElectionClock& clock, ElectionPlay& play) {
    const CoordinatorActions first = c.startElection(clock.now);
    detail::note(play, first);
    const CoordinatorAction* const fresh = detail::actionOf(first, CoordinatorAction::Kind::kSendFresh);
    if (!fresh)
        return;
    play.freshRounds.push_back(fresh->hosts);
    const CoordinatorActions afterFresh = c.onFreshReplies(detail::answersTo(*fresh, answers), clock.now,
                                                           clock.random, clock.now - clock.uptime);
    detail::note(play, afterFresh);
    if (const CoordinatorAction* const retry = detail::actionOf(afterFresh, CoordinatorAction::Kind::kRetryAfterSleep))
        play.slept.push_back(retry->millis);
    const CoordinatorAction* const elect = detail::actionOf(afterFresh, CoordinatorAction::Kind::kSendElect);
    if (!elect)
        return;
    play.electRounds.push_back(elect->hosts);
    const CoordinatorActions afterVotes = c.onElectReplies(detail::answersTo(*elect, answers), clock.now);
    detail::note(play, afterVotes);
    if (detail::actionOf(afterVotes, CoordinatorAction::Kind::kAssumePrimary))
        detail::note(play, c.onPrimaryAssumed(OpTime(static_cast<unsigned>(clock.now), 1)));
}

// One state check, and the election it starts, as the state manager runs
// them.
inline void playCheck(ReplCoordinator& c, const std::map<std::string, FarAnswer>& answers,
                      const ElectionClock& clock, ElectionPlay& play) {
    const CoordinatorActions check = c.checkNewState(clock.now);
    detail::note(play, check);
    if (detail::actionOf(check, CoordinatorAction::Kind::kStartElection))
        playElection(c, answers, clock, play);
}

}  // namespace telvo::coordinator_test
