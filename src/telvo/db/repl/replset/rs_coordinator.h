// ReplCoordinator: every decision a replica-set member takes about its role,
// as one state machine. It holds what the decisions read and write (the
// member records with what heartbeats taught of them, the electable set, the
// last yes vote and its lease, the step-down time, the maintenance count,
// the recorded primary, this member's state, the configuration, the sync
// source and the election time of this member's primary term) and is
// advanced only by its steps: each takes one event (a heartbeat's result, a
// state check, an election's replies, a vote request, a step-down, ...) and
// returns the actions the caller must carry out (commands to send, a
// relinquish to perform, log lines, the sync source to leave, ...), in the
// order they must happen.
//
// It opens no socket, sleeps nowhere and takes no lock: the clock and the
// random draw come with the events, so a test states a decision as a table
// of (state, events) -> (state, actions). It is not thread-safe; one thread
// (the state manager "rsMgr") owns it and publishes a copy of view() after
// each step for the others to read.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/replset/rs_published_view.h"

namespace telvo {

// A member's configuration entry as the decisions see it.
struct CoordinatorMemberConfig {
    unsigned id = 0;
    // "host:port".
    std::string host;
    double priority = 1.0;
    int votes = 1;
    bool arbiterOnly = false;
    int slaveDelay = 0;
    bool hidden = false;

    bool potentiallyHot() const {
        return !arbiterOnly && priority > 0;
    }
    bool operator==(const CoordinatorMemberConfig&) const = default;
};

// The configuration: its version and its members, this one among them.
struct CoordinatorConfig {
    std::string setName;
    int version = -1;
    std::vector<CoordinatorMemberConfig> members;
};

// What heartbeats taught this member of another one.
struct CoordinatorPeer {
    CoordinatorMemberConfig config;
    // -1 not yet known, 0 down, 1 up (a member added to a running set 0.1);
    // above 0 counts as up.
    double health = -1.0;
    MemberState state = MemberState::kUnknown;
    OpTime opTime;
    // When the member last became primary, as it reported it; null when it
    // does not report one.
    OpTime electionTime;
    bool authIssue = false;
    // Seconds since the epoch; 0 while not up.
    time_t upSince = 0;
    // Milliseconds since the epoch when first seen down; 0 never.
    std::int64_t downSince = 0;
    // Seconds since the epoch when the last heartbeat round to the member
    // ended, and when the member last heartbeated this one.
    time_t lastHeartbeat = 0;
    time_t lastHeartbeatRecv = 0;
    std::string lastHeartbeatMessage;

    bool up() const {
        return health > 0;
    }
    bool operator==(const CoordinatorPeer&) const = default;
};

// One thing the caller must do, in order. Only the fields the kind names
// are set.
struct CoordinatorAction {
    enum class Kind {
        // A log line: level, text; toRamLog when it also goes to the "rs"
        // log.
        kLog,
        // Publish text as the heartbeat message at level.
        kSetHeartbeatMessage,
        // Give up the primary role from state: under the global write lock
        // move to SECONDARY and close the client connections except the
        // members' (closeSockets), or move from STARTUP2 to RECOVERING; then
        // reset the sharding state (resetSharding).
        kRelinquish,
        // This member's state, and the recorded primary, became the
        // coordinator's; flag: the state is stored without its log line.
        kStateChanged,
        // Keep the applier from syncing (flag) or let it sync again.
        kBlockSync,
        // Run {replSetStepDown: 1} on host.
        kSendStepDown,
        // Release the replica-set lock and run the election (startElection,
        // then its rounds).
        kStartElection,
        // Send the freshness request to hosts and feed the replies back with
        // onFreshReplies.
        kSendFresh,
        // Sleep millis, then run the state check again behind the calls
        // that arrived meanwhile.
        kRetryAfterSleep,
        // Send the vote request to hosts and feed the replies back with
        // onElectReplies.
        kSendElect,
        // The election was won: drain the background sync, set the last
        // OpTime from the oplog and call onPrimaryAssumed.
        kAssumePrimary,
        // Stop taking entries from a sync source other than host and keep
        // off it for the vote's lease.
        kLeaveSyncSource,
        // Save and install the configuration of the event.
        kInstallConfig,
    };
    Kind kind = Kind::kLog;
    MemberState state = MemberState::kStartup;
    int level = 0;
    bool toRamLog = false;
    std::string text;
    bool flag = false;
    bool closeSockets = false;
    bool resetSharding = false;
    int millis = 0;
    std::vector<std::string> hosts;

    bool operator==(const CoordinatorAction&) const = default;
};

using CoordinatorActions = std::vector<CoordinatorAction>;

// One heartbeat's outcome. ok: the reply said "ok"; authIssue: it was
// refused for lack of authorization; otherwise a failure with message. The
// reply's fields are those present in it.
struct HeartbeatOutcome {
    unsigned id = 0;
    bool ok = false;
    bool authIssue = false;
    std::string message;
    time_t lastHeartbeat = 0;
    std::optional<MemberState> state;
    std::optional<OpTime> opTime;
    std::optional<OpTime> electionTime;
    // The reply's "e"; none when it has no such field.
    std::optional<bool> electable;
    std::string hbmsg;
    std::string syncingTo;
};

// One answer to an election request; ok false when the target did not
// answer.
struct ElectionReply {
    std::string host;
    bool ok = false;
    bool fresher = false;
    bool veto = false;
    std::optional<std::string> errmsg;
    OpTime opTime;
    int vote = 0;
};

class ReplCoordinator {
public:
    static constexpr int kVeto = -10000;
    static constexpr time_t kVoteLeaseSecs = 30;
    static constexpr std::int64_t kElectableLagSecs = 10;
    static constexpr time_t kStateCheckSecs = 4;
    static constexpr time_t kJustHeartbeatedSecs = 2;
    static constexpr time_t kNotAllUpGraceSecs = 300;

    struct LastVote {
        time_t when = 0;
        std::uint32_t who = 0xffffffff;
        bool operator==(const LastVote&) const = default;
    };

    // A member that is this server (selfId) in config, in state STARTUP.
    ReplCoordinator(unsigned selfId, const CoordinatorConfig& config);

    // ---- Heartbeats (what health polling learned, and heartbeats this
    // member received).

    // Applies a heartbeat round's outcome to the record of its member (the
    // up, down and authorization rules and the member's electability, which
    // is judged against the records as they were before the round), then
    // runs the state check when the record's health or state changed or the
    // last check is more than 4 seconds old. nowMillis is the clock of the
    // round, in milliseconds. An outcome for a member without a record
    // changes nothing.
    CoordinatorActions onHeartbeat(const HeartbeatOutcome& outcome, std::int64_t nowMillis);
    void noteHeartbeatReceived(unsigned id, time_t now);
    // A member whose last heartbeat to this one (lastHeartbeatRecv) is at
    // most two seconds old at now: a failed heartbeat to it changes nothing.
    static bool justHeartbeated(time_t lastHeartbeatRecv, time_t now) {
        return lastHeartbeatRecv + kJustHeartbeatedSecs >= now;
    }

    // ---- The state manager's check, in its fixed order.
    CoordinatorActions checkNewState(time_t now);

    // ---- Elections. random is the draw of the sleep after a tie.
    // The attempt's first step: nothing while stepped down or frozen, a log
    // line without data, otherwise the freshness round to the members not
    // known to be down.
    CoordinatorActions startElection(time_t now);
    CoordinatorActions onFreshReplies(const std::vector<ElectionReply>& replies, time_t now, int random,
                                      time_t processStart);
    CoordinatorActions onElectReplies(const std::vector<ElectionReply>& replies, time_t now);
    // The won election took effect: the state is PRIMARY since electedAt.
    CoordinatorActions onPrimaryAssumed(const OpTime& electedAt);
    // The election the state check started has ended, however it ended.
    void endElection() {
        _m.electionInProgress = false;
    }
    // This member's votes for id, binding the vote to id for 30 seconds;
    // none while it is bound to another member (with the log line).
    std::optional<int> castVote(unsigned id, time_t now, CoordinatorActions& out);
    void releaseVote(unsigned id);
    // The answer to replSetElect: the vote, and the actions.
    int electCmdReceived(const std::string& set, unsigned whoid, int cfgver, time_t now, CoordinatorActions& out);
    // Whether this member vetoes candidate id of a replSetFresh request,
    // with the reason.
    bool checkVeto(std::optional<unsigned> id, std::string& reason) const;

    // ---- Becoming and leaving primary, step-down, freeze, maintenance.
    CoordinatorActions relinquish();
    // Forgets the recorded primary, relinquishing when it is this member.
    CoordinatorActions forgetPrimary();
    std::optional<CoordinatorActions> stepDown(int seconds, time_t now);
    CoordinatorActions freeze(int seconds, time_t now);
    // Empty when the request cannot be applied.
    std::optional<CoordinatorActions> setMaintenanceMode(bool enter);
    CoordinatorActions setBlockSync(bool block);
    // The applier's step to SECONDARY, to RECOVERING, ROLLBACK, FATAL, ...:
    // the other threads ask for it here.
    CoordinatorActions changeState(MemberState state);
    // The applier found minValid reached: SECONDARY, unless maintenance
    // mode or the block on syncing is in force or the state is PRIMARY,
    // SECONDARY or FATAL.
    CoordinatorActions goLiveAsSecondary();
    // A rollback starts: a SECONDARY becomes ROLLBACK, any other state
    // stays.
    CoordinatorActions enterRollback();
    // FATAL with no primary, and the log line that replication stops.
    CoordinatorActions fatal();

    // ---- Positions and configurations.
    void setLastOpTimeWritten(const OpTime& op) {
        _m.lastOpTimeWritten = op;
    }
    // A configuration learned from a heartbeat reply: kInstallConfig when
    // it is newer, and the installation is then taken as installConfig.
    CoordinatorActions msgReceivedNewConfig(const CoordinatorConfig& config);
    // Installs config (a reconfiguration or one learned from a peer): the
    // records of members that stay keep what heartbeats taught, the others
    // are dropped, and a recorded primary that left the set is forgotten.
    // This member missing from it makes it REMOVED. A full installation
    // (full) starts every record afresh and forgets the primary, a primary
    // relinquishing, then records again the one it had when it stays.
    CoordinatorActions installConfig(const CoordinatorConfig& config, bool full = false);

    // ---- What the decisions read.
    MemberState state() const {
        return _m.state;
    }
    std::optional<unsigned> primary() const {
        return _m.primary;
    }
    const std::vector<CoordinatorPeer>& peers() const {
        return _peers;
    }
    const CoordinatorPeer* peer(unsigned id) const;
    const CoordinatorMemberConfig& self() const {
        return _self;
    }
    const std::set<unsigned>& electableSet() const {
        return _m.electable;
    }
    LastVote lastVote() const {
        return _m.lastVote;
    }
    time_t steppedDownUntil() const {
        return _m.steppedDownUntil;
    }
    int maintenanceMode() const {
        return _m.maintenanceMode;
    }
    bool blockSync() const {
        return _m.blockSync;
    }
    bool electionInProgress() const {
        return _m.electionInProgress;
    }
    OpTime electionTime() const {
        return _m.electionTime;
    }
    const CoordinatorConfig& config() const {
        return _config;
    }
    int totalVotes(CoordinatorActions* out = nullptr);
    bool majorityUp();
    bool lostMajority() {
        return !majorityUp();
    }
    int majority() const;
    bool iAmPotentiallyHot(time_t now) const;
    OpTime lastOtherOpTime() const;
    // The electable member of highest priority, the lower id among equals.
    const CoordinatorMemberConfig* mostElectable() const;
    ReplSetSnapshot view() const;

    // What the decisions remember between steps besides the configuration
    // and the member records, so that an owner can keep it elsewhere
    // between steps (memory) and give it back (restore).
    struct Memory {
        MemberState state = MemberState::kStartup;
        std::optional<unsigned> primary;
        std::set<unsigned> electable;
        LastVote lastVote;
        time_t steppedDownUntil = 0;
        int maintenanceMode = 0;
        bool blockSync = false;
        OpTime lastOpTimeWritten;
        OpTime electionTime;
        bool electionInProgress = false;
        bool sleptBeforeRetry = false;
        time_t electionStart = 0;
        int electionConfigVersion = 0;
        time_t lastStateCheck = 0;
        unsigned cannotElectChecks = 0;
        int noMajorityChecks = 0;
        time_t noMajorityLast = 0;
        bool evenVotesWarned = false;
    };
    Memory memory() const {
        return _m;
    }
    void restore(const Memory& memory) {
        _m = memory;
    }

    // The lease rule of a yes vote, on its own: votes when lastVote is over
    // 30 seconds old or already bound to id (binding it to id at now);
    // none, with the log line, otherwise.
    static std::optional<int> castVoteOn(LastVote& lastVote, unsigned id, time_t now, int votes,
                                         CoordinatorActions& out);

    // The record of member id, for a heartbeat's knowledge given whole
    // (ReplDriver::updateHeartbeatInfo) and a test's seeds; null without
    // one. setState and setPrimary seed a test's scenario.
    CoordinatorPeer* mutablePeer(unsigned id);
    void setState(MemberState state) {
        _m.state = state;
    }
    void setPrimary(std::optional<unsigned> id) {
        _m.primary = id;
    }

private:
    void reviewElectability(time_t now, CoordinatorActions& out);
    void checkAuthIssues(CoordinatorActions& out);
    bool findRemotePrimary(CoordinatorActions& out, bool& two);
    void noteRemotePrimary(const CoordinatorPeer& m, CoordinatorActions& out);
    void relinquishInto(CoordinatorActions& out);
    CoordinatorAction stateChanged() const;
    // The rules of onHeartbeat on mem, a copy of the member's record. False
    // when a failed heartbeat left mem as it was (justHeartbeated).
    bool markHeartbeat(const HeartbeatOutcome& outcome, CoordinatorPeer& mem, std::int64_t nowMillis,
                       CoordinatorActions& out);
    void markUp(const HeartbeatOutcome& outcome, CoordinatorPeer& mem, CoordinatorActions& out);
    bool markDown(CoordinatorPeer& mem, const std::string& message, std::int64_t nowMillis,
                  CoordinatorActions& out);
    const std::string& fullName(unsigned id) const;

    CoordinatorConfig _config;
    CoordinatorMemberConfig _self;
    std::vector<CoordinatorPeer> _peers;
    Memory _m;
};

}  // namespace telvo
