/*
 * Runs both sides of a replica-set election: this member's own attempt and its answers to other
 * candidates. An attempt goes from electSelf to runElection, which alternates steps of the driver
 * with network rounds: the coordinator names the hosts to ask, the commands go out, and the parsed
 * replies go into the next step. Votes, vetoes and outcomes are decided inside those steps; the
 * code around them gathers inputs, sends and reads messages, and carries out the returned actions.
 * The replica-set lock may be held while a command is prepared, but must be free before a
 * broadcast or a sleep.
 */
#include "telvo/db/repl/replset/consensus.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/repl/multi_command.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_command.h"
#include "telvo/db/repl/replset/rs_driver.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The even-total warning is given once per process.
std::once_flag evenVotesWarned;

// The operation time of a field that must be a Date (massert 13111
// otherwise).
OpTime dateOpTime(const BSONElement& e) {
    return opTimeOf(e.checkType(Date));
}

}  // namespace

void broadcastCommand(const BSONObj& cmd, std::vector<ElectionTarget>& targets) {
    runCommandOnTargets(cmd, targets);
}

// The clock drops the milliseconds, so 1999 ms reads as second 1; vote times are therefore
// compared in whole seconds.
Consensus::Consensus(ReplSetImpl& rs)
    : clock([] { return static_cast<time_t>(curTimeMillis64() / 1000); }),
      sleepMillis([](int millis) { sleepmillis(millis); }),
      random([] { return std::rand(); }),
      _rs(rs) {}

void Consensus::newElection(const OpTime& at) {
    {
        // Both fields change under one hold of the mutex that electionId() and electionTime() also
        // take, so neither getter can read a half-written value.
        std::lock_guard<std::mutex> lk(_electionMutex);
        _electionId.init();
        _electionTime = at;
    }
}

int Consensus::totalVotes() const {
    // The list from head() holds the other members only, so this member's own votes have to be
    // added separately, here and in majorityUp.
    int total = _rs.myConfig().votes;
    for (const Member* m = _rs.head(); m; m = m->next())
        total += m->config().votes;
    // A total of zero is even too, but is passed over without using up the one warning.
    if (total % 2 == 0 && total != 0) {
        std::call_once(evenVotesWarned, [] {
            log() << RamLog::get("rs")
                  << "replSet total number of votes is even - add arbiter or give one member an extra vote";
        });
    }
    return total;
}

bool Consensus::majorityUp() const {
    int up = _rs.myConfig().votes;
    for (const Member* m = _rs.head(); m; m = m->next()) {
        if (m->hbinfo().up())
            up += m->config().votes;
    }
    // Doubling the votes avoids the rounding of total / 2 and makes the majority strict: 3 of 5
    // gives 6 > 5, while 2 of 4 gives 4 > 4, which is false.
    return up * 2 > totalVotes();
}

int Consensus::castVote(unsigned id) {
    // Stays empty when the coordinator refuses the vote. The exception is thrown only after the
    // step has returned, so it never unwinds through the driver.
    std::optional<int> vote;
    _rs.driver().step([&](ReplCoordinator& c) {
        CoordinatorActions out;
        vote = c.castVote(id, now(), out);
        return out;
    });
    if (!vote)
        throw VoteException();
    return *vote;
}

void Consensus::releaseVote(unsigned id) {
    _rs.driver().step([&](ReplCoordinator& c) {
        c.releaseVote(id);
        return CoordinatorActions();
    });
}

Consensus::LastVote Consensus::lastVoteValue() const {
    // This reads the coordinator directly instead of through a step, so it has to take the
    // replica-set lock itself.
    RSBase::lock lk(&_rs);
    return _rs.driver().coordinator().lastVote();
}

namespace {

// The replies of a round in target order, as the coordinator reads them.
// The freshness replies stop after the first that ends the attempt (fresher
// or vetoing), whose successors are never read; a reply field of the wrong
// type throws (13111).
std::vector<ElectionReply> freshReplies(const std::vector<ElectionTarget>& targets) {
    std::vector<ElectionReply> replies;
    for (const ElectionTarget& target : targets) {
        ElectionReply reply;
        reply.host = target.host;
        reply.ok = target.ok;
        if (target.ok) {
            // A missing field counts as false here, whereas opTime below must be present as a Date
            // unless the reply already says fresher.
            reply.fresher = target.result.getField("fresher").trueValue();
            if (!reply.fresher) {
                reply.opTime = dateOpTime(target.result.getField("opTime"));
                reply.veto = target.result.getField("veto").trueValue();
                if (const BSONElement msg = target.result.getField("errmsg"); reply.veto && !msg.eoo())
                    reply.errmsg = msg.str();
            }
        }
        replies.push_back(std::move(reply));
        // The test looks at the stored element because reply has just been moved from.
        if (replies.back().fresher || replies.back().veto)
            break;
    }
    return replies;
}

// Unlike freshReplies this reads every reply to the end, since each vote counts. Int() is strict:
// a vote sent as 1.0 throws and ends the whole round.
std::vector<ElectionReply> voteReplies(const std::vector<ElectionTarget>& targets) {
    std::vector<ElectionReply> replies;
    for (const ElectionTarget& target : targets) {
        ElectionReply reply;
        reply.host = target.host;
        reply.ok = target.ok;
        if (target.ok)
            reply.vote = target.result.getField("vote").Int();
        replies.push_back(std::move(reply));
    }
    return replies;
}

// Keeps the order of send.hosts, which the replies then follow as well.
std::vector<ElectionTarget> targetsOf(const CoordinatorAction& send) {
    std::vector<ElectionTarget> targets;
    for (const std::string& host : send.hosts) {
        ElectionTarget target;
        target.host = host;
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace

CoordinatorActions Consensus::step(const std::function<CoordinatorActions(ReplCoordinator&)>& decide) {
    return _rs.driver().step(decide);
}

void Consensus::runElection() {
    ReplSetImpl& rs = _rs;
    BSONObj freshCmd;
    std::vector<ElectionTarget> targets;
    {
        // One hold of the lock covers the start of the attempt and the building of the command, so
        // the op time, the config version and the hosts describe the same moment.
        RSBase::lock lk(&rs);
        const CoordinatorActions actions =
            step([&](ReplCoordinator& c) { return c.startElection(now()); });
        // Without this action the coordinator has not started an attempt, and nothing is sent.
        const CoordinatorAction* const fresh = findAction(actions, CoordinatorAction::Kind::kSendFresh);
        if (!fresh)
            return;
        const OpTime ord = rs.lastOpTimeWrittenValue();
        verify(!ord.isNull());
        BSONObjBuilder cmd;
        cmd.append("replSetFresh", 1);
        cmd.append("set", rs.name());
        // The Date carries the 64 bits of the OpTime rather than a time in milliseconds; the
        // receiver turns it back with dateOpTime.
        cmd.appendDate("opTime", Date_t(ord.asULL()));
        cmd.append("who", rs.self()->fullName());
        cmd.append("cfgver", rs.config().version);
        cmd.append("id", static_cast<int>(rs.selfIdValue()));
        freshCmd = cmd.obj();
        targets = targetsOf(*fresh);
    }
    // The block above has released the lock; holding it across the broadcast would block its other
    // users until the slowest target was done.
    verify(!rs.lockedByMe());
    broadcastCommand(freshCmd, targets);
    // A mistyped freshness reply throws from here straight to electSelf, outside the handler that
    // releases the vote.
    const std::vector<ElectionReply> fresh = freshReplies(targets);

    const CoordinatorActions afterFresh = step([&](ReplCoordinator& c) {
        return c.onFreshReplies(fresh, now(), random(), serverGlobalParams.startTime);
    });
    if (const CoordinatorAction* const retry = findAction(afterFresh, CoordinatorAction::Kind::kRetryAfterSleep)) {
        verify(!rs.lockedByMe());
        // The whole sleep is spent here, before the exception tells the caller of electSelf to run
        // the election again.
        sleepMillis(retry->millis);
        throw RetryAfterSleepException();
    }
    const CoordinatorAction* const elect = findAction(afterFresh, CoordinatorAction::Kind::kSendElect);
    if (!elect)
        return;

    const unsigned me = rs.selfIdValue();
    bool succeeded = false;
    // From here on, an exception must not leave this member bound to its own candidacy for the
    // rest of the 30 seconds, so the handler releases the vote.
    try {
        BSONObjBuilder cmd;
        cmd.append("replSetElect", 1);
        cmd.append("set", rs.name());
        cmd.append("who", rs.self()->fullName());
        cmd.append("whoid", static_cast<int>(me));
        cmd.append("cfgver", rs.config().version);
        // Receivers insist on an ObjectId here and echo it in their reply; voteReplies does not
        // read the echo.
        cmd.appendOID("round", nullptr, true);
        std::vector<ElectionTarget> voters = targetsOf(*elect);
        verify(!rs.lockedByMe());
        broadcastCommand(cmd.obj(), voters);
        const std::vector<ElectionReply> votes = voteReplies(voters);
        const CoordinatorActions afterVotes =
            step([&](ReplCoordinator& c) { return c.onElectReplies(votes, now()); });
        if (findAction(afterVotes, CoordinatorAction::Kind::kAssumePrimary)) {
            // Set before assumePrimary, so that an exception thrown there does not release the
            // vote of an election already won.
            succeeded = true;
            rs.assumePrimary();
        }
    } catch (...) {
        if (!succeeded)
            releaseVote(me);
        throw;
    }
}

void Consensus::electSelf() {
    ReplSetImpl& rs = _rs;
    verify(!rs.lockedByMe());
    verify(!rs.myConfig().arbiterOnly);
    verify(rs.myConfig().slaveDelay == 0);
    // The first handler has to stand apart: without it the last one would swallow the retry
    // request, and the caller would never learn of the tie.
    try {
        runElection();
    } catch (const RetryAfterSleepException&) {
        throw;
    } catch (const VoteException&) {
        log() << RamLog::get("rs") << "replSet not trying to elect self as responded yea to someone else recently";
    } catch (const DBException& e) {
        log() << RamLog::get("rs") << "replSet warning caught unexpected exception in electSelf() " << e.toString();
    } catch (...) {
        log() << RamLog::get("rs") << "replSet warning caught unexpected exception in electSelf()";
    }
}

bool Consensus::checkVeto(const BSONObj& request, std::string& reason) {
    // An absent id is handed on as an empty optional rather than as 0, which is a valid member id.
    const BSONElement idElement = request.getField("id");
    std::optional<unsigned> id;
    if (!idElement.eoo())
        id = static_cast<unsigned>(idElement.Int());
    bool veto = false;
    step([&](ReplCoordinator& c) {
        veto = c.checkVeto(id, reason);
        return CoordinatorActions();
    });
    return veto;
}

void Consensus::electCmdReceived(const BSONObj& request, BSONObjBuilder& reply) {
    LOG(2) << RamLog::get("rs") << "replSet received elect msg " << request.toString();
    // All fields are read before the step, so a mistyped request throws before this member has
    // bound its vote.
    const std::string set = request.getField("set").String();
    const unsigned whoid = static_cast<unsigned>(request.getField("whoid").Int());
    const int cfgver = request.getField("cfgver").Int();
    const OID round = request.getField("round").checkType(ObjectId).oid();

    int vote = 0;
    const CoordinatorActions actions = step([&](ReplCoordinator& c) {
        CoordinatorActions out;
        vote = c.electCmdReceived(set, whoid, cfgver, now(), out);
        return out;
    });
    // The member that had the writes this one fetched may be the primary
    // the vote replaces: what this member took from it after voting, and
    // told it of, could count towards a majority that the new primary does
    // not hold. Left without the replica-set lock.
    if (const CoordinatorAction* const leave = findAction(actions, CoordinatorAction::Kind::kLeaveSyncSource)) {
        // The host may no longer match a member of the current config; then no source is left and
        // the vote stands as it is.
        if (const Member* const hopeful = _rs.findByHostText(leave->hosts.front()))
            _rs.leaveSyncSourceForVote(hopeful);
    }
    reply.append("vote", vote);
    reply.append("round", round);
}

void ReplSetImpl::leaveSyncSourceForVote(const Member* candidate) {
    DataSyncThreads* const threads = dataSync();
    // Null covers both cases in which nothing changes: no sync threads exist, or they left no
    // source.
    const Member* const left = threads ? threads->leaveSourceForVote(candidate) : nullptr;
    if (!left)
        return;
    log() << RamLog::get("rs") << "replSet voted for " << candidate->fullName() << ", no longer syncing from "
          << left->fullName();
    // The veto lasts as long as the yes vote binds this member, 30 seconds.
    veto(left->fullName(), Consensus::kVoteLeaseSecs);
}

bool ReplSetImpl::isElectable(unsigned id) {
    lock lk(this);
    return electableSet.count(id) != 0;
}

bool ReplSetImpl::selfElectable() {
    return isElectable(selfIdValue());
}

// Appends to targets without clearing it, and reads the config version under the same lock so that
// both belong to one configuration.
void ReplSetImpl::electionTargets(std::vector<ElectionTarget>& targets, int& configVersion) {
    lock lk(this);
    configVersion = config().version;
    for (const Member* m = head(); m; m = m->next()) {
        // Only a health of exactly 0 excludes a member. One not yet heard of, at -1, is still
        // asked, although majorityUp does not count it as up.
        if (m->hbinfo().health != 0.0) {
            ElectionTarget target;
            target.host = m->fullName();
            targets.push_back(std::move(target));
        }
    }
}

namespace {

// The commands the election sends, answered by every member.
class ElectionCommand : public ReplSetCommand {
public:
    explicit ElectionCommand(const char* name) : ReplSetCommand(name) {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::internal));
    }
};

class CmdReplSetFresh final : public ElectionCommand {
public:
    CmdReplSetFresh() : ElectionCommand("replSetFresh") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        ReplSet* const rs = theReplSetObject();
        if (cmdObj.getField("set").String() != rs->name()) {
            errmsg = "wrong repl set name";
            return false;
        }
        const std::string who = cmdObj.getField("who").String();
        const int cfgver = cmdObj.getField("cfgver").Int();
        const OpTime opTime = dateOpTime(cmdObj.getField("opTime"));

        // Read once, so that the op time compared below is also the one reported.
        const OpTime ours = rs->lastOpTimeWrittenValue();
        bool fresher = false;
        // A stale config decides before any op time is compared: an asker at version 2 against our
        // 3 is told fresher even if its operations are the newest.
        if (cfgver < rs->config().version) {
            log() << RamLog::get("rs") << "replSet member " << who << " is not yet aware its cfg version " << cfgver
                  << " is stale";
            result.append("info", "config version stale");
            fresher = true;
        } else if (opTime < ours || opTime < rs->ReplSetImpl::lastOtherOpTime()) {
            // Another up member with a newer operation makes this one
            // report fresher too.
            fresher = true;
        }
        result.appendDate("opTime", Date_t(ours.asULL()));
        result.append("fresher", fresher);

        std::string reason;
        // Asked even when fresher is already true; the electing side stops at fresher and does not
        // read the veto.
        const bool veto = rs->elect.checkVeto(cmdObj, reason);
        result.append("veto", veto);
        if (veto)
            result.append("errmsg", reason);
        // A veto is still a successful command: errmsg then carries the reason, and the asker must
        // look at veto, not only at ok.
        return true;
    }
} cmdReplSetFresh;

class CmdReplSetElect final : public ElectionCommand {
public:
    CmdReplSetElect() : ElectionCommand("replSetElect") {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        theReplSetObject()->elect.electCmdReceived(cmdObj, result);
        return true;
    }
} cmdReplSetElect;

}  // namespace
}  // namespace telvo
