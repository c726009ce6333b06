/*
 * Elects this member primary and answers the elections of others. electSelf wraps runElection,
 * which asks the other members through replSetFresh whether it may stand, votes for itself,
 * collects votes through replSetElect and assumes the primary role on a strict majority. On the
 * answering side the two commands at the end call checkVeto and electCmdReceived. Both sides share
 * the last yes vote, so a member that voted for another candidate cannot elect itself until that
 * vote's lease has run out. Requests to other members go out without the replica set's lock held.
 */
#include "telvo/db/repl/consensus.h"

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
#include "telvo/db/repl/health.h"
#include "telvo/db/repl/multi_command.h"
#include "telvo/db/repl/oplog.h"
#include "telvo/db/repl/rs.h"
#include "telvo/db/repl/rs_command.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The vote mutex: guards every object's last yes vote, a leaf.
std::mutex voteMutex;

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

Consensus::Consensus(ReplSetImpl& rs)
    : clock([] { return static_cast<time_t>(curTimeMillis64() / 1000); }),
      sleepMillis([](int millis) { sleepmillis(millis); }),
      random([] { return std::rand(); }),
      _rs(rs) {}

void Consensus::newElection(const OpTime& at) {
    {
        // The id and the time change together under the mutex. It is released before publishView
        // is called.
        std::lock_guard<std::mutex> lk(_electionMutex);
        _electionId.init();
        _electionTime = at;
    }
    _rs.publishView();
}

// Adds up the configured votes of this member and the others, whether they are up or not.
// Majorities are therefore measured against the whole set: with five members of one vote each, two
// that can reach each other never suffice.
int Consensus::totalVotes() const {
    int total = _rs.myConfig().votes;
    for (const Member* m = _rs.head(); m; m = m->next())
        total += m->config().votes;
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
    // Strictly more than half is needed: 2 of 4 votes gives 4 > 4 and fails, 3 of 4 passes. This
    // member counts itself as up.
    return up * 2 > totalVotes();
}

// Records a yes vote for the member with this id and returns the votes this member is configured
// with. Throws VoteException while an earlier vote for another member still binds. The test and
// the update happen under one lock, so two candidates asking at once cannot both get the vote.
int Consensus::castVote(unsigned id) {
    const int votes = _rs.myConfig().votes;
    std::lock_guard<std::mutex> lk(voteMutex);
    const time_t current = now();
    // The comparison is strict: if the lease were 30 seconds, a vote cast at 100 would still bind
    // at 130 and be free at 131. The same candidate may ask again at any time, which restarts its
    // lease.
    if (_lastVote.when + kVoteLeaseSecs < current || _lastVote.who == id) {
        _lastVote.when = current;
        _lastVote.who = id;
        return votes;
    }
    LOG(1) << RamLog::get("rs") << "replSet not voting yea for " << id << " voted for " << _lastVote.who << ' '
           << (current - _lastVote.when) << " secs ago";
    throw VoteException();
}

// Gives the vote back by dating it to 0, which makes its lease long expired. The id is checked
// because the lease may have run out in the meantime and the vote gone to another candidate, whose
// claim must stay.
void Consensus::releaseVote(unsigned id) {
    std::lock_guard<std::mutex> lk(voteMutex);
    if (_lastVote.who == id)
        _lastVote.when = 0;
}

Consensus::LastVote Consensus::lastVoteValue() const {
    std::lock_guard<std::mutex> lk(voteMutex);
    return _lastVote;
}

// Asks the reachable members whether this one may stand. Returns false as soon as one is fresher
// or would veto; allUp and nTies then cover just the replies looked at so far and should not be
// used. A member that does not answer clears allUp but does not stop the election.
bool Consensus::checkFreshness(bool& allUp, int& nTies) {
    ReplSetImpl& rs = _rs;
    const OpTime ord = rs.lastOpTimeWrittenValue();
    nTies = 0;
    // runElection returns early on a null operation time, so a null here means a caller skipped
    // that check.
    verify(!ord.isNull());

    BSONObjBuilder cmd;
    cmd.append("replSetFresh", 1);
    cmd.append("set", rs.name());
    cmd.appendDate("opTime", Date_t(ord.asULL()));
    cmd.append("who", rs.self()->fullName());
    cmd.append("cfgver", rs.config().version);
    cmd.append("id", static_cast<int>(rs.selfIdValue()));
    std::vector<ElectionTarget> targets;
    int configVersion = 0;
    rs.electionTargets(targets, configVersion);
    // electionTargets takes the lock for itself and lets it go again. It must not be held now,
    // because the broadcast waits for other members.
    verify(!rs.lockedByMe());
    broadcastCommand(cmd.obj(), targets);

    allUp = true;
    int good = 0;
    for (const ElectionTarget& target : targets) {
        if (!target.ok) {
            allUp = false;
            continue;
        }
        if (target.result.getField("fresher").trueValue()) {
            log() << RamLog::get("rs") << "not electing self, we are not freshest";
            return false;
        }
        // A reply without a Date here throws, which ends the attempt; electSelf logs it.
        const OpTime remoteOrd = dateOpTime(target.result.getField("opTime"));
        if (remoteOrd == ord)
            nTies++;
        // A member with a newer operation reports itself fresher and was dealt with above, so what
        // remains can be equal or older.
        verify(remoteOrd <= ord);
        if (target.result.getField("veto").trueValue()) {
            const BSONElement msg = target.result.getField("errmsg");
            if (!msg.eoo()) {
                log() << RamLog::get("rs") << "not electing self, " << target.host << " would veto with '"
                      << msg.str() << "'";
            } else {
                log() << RamLog::get("rs") << "not electing self, " << target.host << " would veto";
            }
            return false;
        }
        good++;
    }
    LOG(1) << RamLog::get("rs") << "replSet dev we are freshest of up nodes, nok:" << good << " nTies:" << nTies;
    // The replies were judged against ord, read before the broadcast. This member's own position
    // must not have moved back since.
    verify(ord <= rs.lastOpTimeWrittenValue());
    return true;
}

void Consensus::runElection() {
    ReplSetImpl& rs = _rs;
    // After stepping down this member does not stand until the set time has passed.
    if (now() < steppedDownUntil.load())
        return;
    if (rs.lastOpTimeWrittenValue().isNull()) {
        log() << RamLog::get("rs")
              << "replSet info not trying to elect self, do not yet have a complete set of data from any point in "
                 "time";
        return;
    }

    bool allUp = false;
    int nTies = 0;
    if (!checkFreshness(allUp, nTies))
        return;

    rs.sethbmsg("", 9);
    // For the first 300 seconds of the process a silent member is reason to wait, as it may still
    // be starting. Started at 1000, this member holds back at 1299 and goes ahead at 1300.
    if (!allUp && now() - serverGlobalParams.startTime < 300) {
        rs.sethbmsg("not electing self, not all members up and we have been up less than 5 minutes");
        return;
    }

    const unsigned me = rs.selfIdValue();
    // On a tie every member but the one with id 0 sleeps once at random, so
    // that the tied members do not keep asking at the same moments.
    if (nTies != 0 && me != 0 && !sleptBeforeRetry) {
        verify(!rs.lockedByMe());
        // Gives a pause of 50 to 1049 milliseconds.
        const int ms = random() % 1000 + 50;
        // Set before the throw, so that the next attempt passes this block instead of sleeping
        // again. The throw makes the caller start over, since other members may have moved on
        // during the sleep and freshness must be asked anew.
        sleptBeforeRetry = true;
        sleepMillis(ms);
        throw RetryAfterSleepException();
    }
    // Lets a later election with a tie sleep once more.
    sleptBeforeRetry = false;

    // Taken before the own vote, so the time check below covers the whole period in which votes
    // were given.
    const time_t start = now();
    // The own vote comes first and binds this member while it waits for the others. It stands
    // outside the try: if it throws, there is no vote to release.
    int tally = castVote(me);
    bool succeeded = false;
    try {
        log() << RamLog::get("rs") << "replSet info electSelf " << me;

        BSONObjBuilder cmd;
        cmd.append("replSetElect", 1);
        cmd.append("set", rs.name());
        cmd.append("who", rs.self()->fullName());
        cmd.append("whoid", static_cast<int>(me));
        cmd.append("cfgver", rs.config().version);
        cmd.appendOID("round", nullptr, true);
        std::vector<ElectionTarget> targets;
        int configVersion = 0;
        rs.electionTargets(targets, configVersion);
        verify(!rs.lockedByMe());
        broadcastCommand(cmd.obj(), targets);

        for (const ElectionTarget& target : targets) {
            if (target.ok)
                tally += target.result.getField("vote").Int();
        }

        // Half is not enough: 2 of 4 votes gives 4 <= 4 and loses, 3 of 5 gives 6 <= 5 and goes
        // on.
        if (tally * 2 <= totalVotes()) {
            // Once a lease has passed, the members that said yes may have voted for someone else,
            // so their votes no longer prove a majority.
            log() << RamLog::get("rs") << "replSet couldn't elect self, only received " << tally << " votes";
        } else if (now() - start > kVoteLeaseSecs) {
            // The targets were listed under configVersion. After a change the votes and the total
            // could belong to different configurations.
            log() << RamLog::get("rs") << "replSet too much time passed during our election, ignoring result";
        } else if (rs.config().version != configVersion) {
            log() << RamLog::get("rs") << "replSet config version changed during our election, ignoring result";
        } else {
            LOG(1) << RamLog::get("rs") << "replSet election succeeded, assuming primary role";
            // Set before assumePrimary, so that an exception from it does not give the vote away
            // while the role may already be partly taken.
            succeeded = true;
            rs.assumePrimary();
        }
    } catch (...) {
        // A lost election frees the vote at once, so this member can support another candidate
        // without waiting out its own lease.
        if (!succeeded)
            releaseVote(me);
        throw;
    }
    if (!succeeded)
        releaseVote(me);
}

// Makes one attempt to become primary. The caller must not hold the set's lock, because the
// attempt sleeps and waits for other members. RetryAfterSleepException is the one exception passed
// on, and it asks the caller to try again; other failures are logged and end the attempt.
void Consensus::electSelf() {
    ReplSetImpl& rs = _rs;
    verify(!rs.lockedByMe());
    verify(!rs.myConfig().arbiterOnly);
    verify(rs.myConfig().slaveDelay == 0);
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

// Decides whether this member would object to the sender of a replSetFresh request, and puts the
// first objection found in reason. A request without an id gets no veto. The candidate is judged
// by this member's own heartbeat data, not by the operation time in the request.
bool Consensus::checkVeto(const BSONObj& request, std::string& reason) {
    const BSONElement idElement = request.getField("id");
    if (idElement.eoo())
        return false;
    const unsigned id = static_cast<unsigned>(idElement.Int());
    const Member* const primary = _rs.box.getPrimary();
    const Member* const hopeful = _rs.findById(id);
    const Member* const best = _rs.mostElectable();

    if (!hopeful) {
        reason = "replSet couldn't find member with id " + std::to_string(id);
        return true;
    }
    const OpTime hopefulOpTime = hopeful->hbinfo().opTime;
    // An equal operation time is enough to refuse. With this primary at 100, a candidate at 100 is
    // turned down, while one at 101 goes on to the checks below.
    if (_rs.currentState() == MemberState::kPrimary && _rs.lastOpTimeWrittenValue() >= hopefulOpTime) {
        reason = "I am already primary, " + hopeful->fullName() + " can try again once I've stepped down";
        return true;
    }
    // Skipped when the known primary is the candidate itself.
    if (primary && primary->id() != hopeful->id() && OpTime(primary->hbinfo().opTime) >= hopefulOpTime) {
        reason = hopeful->fullName() + " is trying to elect itself but " + primary->fullName() +
                 " is already primary and more up-to-date";
        return true;
    }
    // Equal priorities do not veto; the better member must rank strictly higher.
    if (best && best->config().priority > hopeful->config().priority) {
        reason = hopeful->fullName() + " has lower priority than " + best->fullName();
        return true;
    }
    if (!_rs.isElectable(id)) {
        reason = "I don't think " + hopeful->fullName() + " is electable";
        return true;
    }
    return false;
}

// Answers a vote request with this member's votes, 0 to abstain or kVeto to object. The fields are
// read before anything is decided, so a malformed request throws without casting a vote. A known
// primary objects here whatever its operation time, unlike in checkVeto, where one behind the
// candidate does not.
void Consensus::electCmdReceived(const BSONObj& request, BSONObjBuilder& reply) {
    LOG(2) << RamLog::get("rs") << "replSet received elect msg " << request.toString();
    const std::string set = request.getField("set").String();
    const unsigned whoid = static_cast<unsigned>(request.getField("whoid").Int());
    const int cfgver = request.getField("cfgver").Int();
    const OID round = request.getField("round").checkType(ObjectId).oid();
    const int myver = _rs.config().version;
    const Member* const primary = _rs.box.getPrimary();
    const Member* const hopeful = _rs.findById(whoid);
    const Member* const best = _rs.mostElectable();

    int vote = 0;
    if (set != _rs.name()) {
        log() << RamLog::get("rs") << "replSet error received an elect request for '" << set
              << "' but our set name is '" << _rs.name() << "'";
    } else if (myver < cfgver) {
        // This member is the stale one: it abstains.
    } else if (myver > cfgver) {
        log() << RamLog::get("rs") << "replSet electCmdReceived info got stale version # during election";
        vote = kVeto;
    } else if (!hopeful) {
        log() << RamLog::get("rs") << "replSet electCmdReceived couldn't find member with id " << whoid;
        vote = kVeto;
    } else if (primary && primary == _rs.self()) {
        log() << RamLog::get("rs") << "I am already primary, " << hopeful->fullName()
              << " can try again once I've stepped down";
        vote = kVeto;
    } else if (primary) {
        log() << RamLog::get("rs") << hopeful->fullName() << " is trying to elect itself but "
              << primary->fullName() << " is already primary";
        vote = kVeto;
    } else if (best && best->config().priority > hopeful->config().priority) {
        log() << hopeful->fullName() << " has lower priority than " << best->fullName();
        vote = kVeto;
    } else {
        try {
            // castVote comes before the step of leaving the sync source, so a member already bound
            // to another candidate keeps its source.
            vote = castVote(whoid);
            log() << RamLog::get("rs") << "replSet info voting yea for " << hopeful->fullName() << " (" << whoid
                  << ")";
            // The member that had the writes this one fetched may be the
            // primary the vote replaces: what this member took from it
            // after voting, and told it of, could count towards a majority
            // that the new primary does not hold.
            _rs.leaveSyncSourceForVote(hopeful);
        } catch (const VoteException&) {
            log() << RamLog::get("rs") << "replSet voting no for " << hopeful->fullName()
                  << " already voted for another";
            // Being bound to another candidate is an abstention, not an objection, so the
            // candidate can still win with the votes of others.
            vote = 0;
        }
    }
    reply.append("vote", vote);
    // Sent back as received, so the reply carries the same round as the request.
    reply.append("round", round);
}

void ReplSetImpl::leaveSyncSourceForVote(const Member* candidate) {
    DataSyncThreads* const threads = dataSync();
    // Null when there are no sync threads or when no source was left; then nothing is logged or
    // vetoed.
    const Member* const left = threads ? threads->leaveSourceForVote(candidate) : nullptr;
    if (!left)
        return;
    log() << RamLog::get("rs") << "replSet voted for " << candidate->fullName() << ", no longer syncing from "
          << left->fullName();
    // The veto on the old source is given the length of the vote lease.
    veto(left->fullName(), Consensus::kVoteLeaseSecs);
}

void ReplSetImpl::addElectable(unsigned id) {
    lock lk(this);
    electableSet.insert(id);
}

void ReplSetImpl::removeElectable(unsigned id) {
    lock lk(this);
    electableSet.erase(id);
}

// The lock is held just for the lookup, so the answer may be out of date once it is returned.
bool ReplSetImpl::isElectable(unsigned id) {
    lock lk(this);
    return electableSet.count(id) != 0;
}

bool ReplSetImpl::selfElectable() {
    return isElectable(selfIdValue());
}

// Reads the version and the members under one lock, so they belong together. Targets are added to
// the vector without clearing it, so callers pass an empty one.
void ReplSetImpl::electionTargets(std::vector<ElectionTarget>& targets, int& configVersion) {
    lock lk(this);
    configVersion = config().version;
    for (const Member* m = head(); m; m = m->next()) {
        // Members with health 0 are not asked at all. Their votes remain in totalVotes, so they
        // still weigh against a majority.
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

// Tells a candidate whether this member is fresher and whether it would veto. It casts no vote, so
// asking again after a tie sleep has no effect on the lease.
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

        // Read once, so the reported opTime and the fresher flag agree. The candidate relies on
        // this when it verifies that a reply not marked fresher is no newer than itself.
        const OpTime ours = rs->lastOpTimeWrittenValue();
        bool fresher = false;
        // An outdated configuration is reported as fresher, because that flag makes the candidate
        // give up its attempt.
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
        const bool veto = rs->elect.checkVeto(cmdObj, reason);
        result.append("veto", veto);
        if (veto)
            result.append("errmsg", reason);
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
        // A refusal is still a successful command; the candidate learns of it from the vote field.
        return true;
    }
} cmdReplSetElect;

}  // namespace
}  // namespace telvo
