#include "telvo/db/repl/manager.h"

#include <atomic>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/health.h"
#include "telvo/db/repl/rs.h"
#include "telvo/db/repl/rs_config.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

// How far behind the freshest other member, in seconds, a member may be and
// still be electable or take over from a primary of lower priority.
constexpr std::int64_t kElectableLagSecs = 10;

// Checks without a primary that this member could not elect itself; every
// 16th is logged.
std::atomic<unsigned> cannotElectChecks{0};
// Checks without a visible majority, and when the last one was logged.
std::atomic<int> noMajorityChecks{0};
std::atomic<time_t> noMajorityLast{0};

}  // namespace

Manager::Manager(ReplSetImpl* rs) : task::Server("rsMgr"), _rs(rs) {}

Manager::~Manager() {
    log() << RamLog::get("rs") << "info: ~Manager called";
    _rs->mgr.store(nullptr);
}

void Manager::onStart() {
    Client::initThread("rsMgr");
    grantInternalAuthorizationToCurrentClient();
}

void Manager::checkNewState() {
    const ReplSetImpl* const objects[] = {theReplSetObject(), _rs};
    for (const ReplSetImpl* const object : objects) {
        if (!object)
            continue;
        const std::uint32_t magic = object->magic;
        verify(magic == 0x12345677);
    }

    {
        RSBase::lock lk(_rs);
        if (_electionInProgress.load())
            return;

        reviewElectability();
        checkAuthIssues();

        const Member* p = _rs->box.getPrimary();
        if (p && p->id() != _rs->selfIdValue() &&
            (!p->hbinfo().up() || p->hbinfo().state != MemberState::kPrimary)) {
            _rs->box.setOtherPrimary(nullptr);
            p = nullptr;
        }

        bool two = false;
        const Member* const remote = findRemotePrimary(two);
        if (two) {
            log() << RamLog::get("rs") << "replSet info two primaries (transiently)";
            return;
        }
        if (remote)
            return;

        if (p) {
            if (p == _rs->self()) {
                if (_rs->elect.lostMajority()) {
                    log() << RamLog::get("rs") << "can't see a majority of the set, relinquishing primary";
                    _rs->relinquish();
                }
            } else {
                _rs->sethbmsg("error p != rs->self in checkNewState");
                log() << RamLog::get("rs") << "replSet " << p->fullName();
                log() << RamLog::get("rs") << "replSet " << _rs->self()->fullName();
            }
            return;
        }

        if (!_rs->iAmPotentiallyHot()) {
            if (cannotElectChecks.fetch_add(1) % 16 == 0)
                log() << "replSet I don't see a primary and I can't elect myself";
            return;
        }
        if (!_rs->elect.majorityUp()) {
            const time_t now = _rs->elect.clock();
            const int n = noMajorityChecks.fetch_add(1) + 1;
            const int level = (n > 5 ? 1 : 0) + (now < noMajorityLast.load() + 60 ? 1 : 0);
            LOG(level) << RamLog::get("rs") << "replSet can't see a majority, will not try to elect self";
            noMajorityLast.store(now);
            return;
        }
        if (!_rs->selfElectable())
            return;
        _electionInProgress.store(true);
    }

    try {
        _rs->elect.electSelf();
    } catch (const RetryAfterSleepException&) {
        // The calls that arrived during the sleep run first.
        requeueCurrent();
    } catch (...) {
        log() << RamLog::get("rs") << "replSet error unexpected assertion in rs manager";
    }
    _electionInProgress.store(false);
}

void Manager::reviewElectability() {
    const std::int64_t otherOp = _rs->ReplSetImpl::lastOtherOpTime().getSecs();
    const std::int64_t ourOp = _rs->lastOpTimeWrittenValue().getSecs();
    if (_rs->elect.majorityUp() && _rs->iAmPotentiallyHot() &&
        (otherOp == 0 || ourOp >= otherOp - kElectableLagSecs)) {
        _rs->addElectable(_rs->selfIdValue());
    } else {
        _rs->removeElectable(_rs->selfIdValue());
    }

    const Member* const best = _rs->mostElectable();
    const Member* const primary = _rs->box.getPrimary();
    if (!best || !primary)
        return;
    const std::int64_t bestOp = OpTime(best->hbinfo().opTime).getSecs();
    if (best->config().priority <= primary->config().priority || otherOp == 0 ||
        bestOp < otherOp - kElectableLagSecs)
        return;

    log() << "stepping down " << primary->fullName() << " (priority " << primary->config().priority << "), "
          << best->fullName() << " is priority " << best->config().priority << " and " << (otherOp - bestOp)
          << " seconds behind";
    if (primary == _rs->self() || primary->h().isSelf()) {
        _rs->relinquish();
        return;
    }
    const std::string fullName = primary->fullName();
    try {
        ScopedConn conn(fullName);
        BSONObjBuilder cmd;
        cmd.append("replSetStepDown", 1);
        BSONObj reply;
        if (!conn.conn()->runCommand("admin", cmd.obj(), reply, 0))
            log() << "stepping down " << fullName << " failed: " << reply.toString();
    } catch (const DBException& e) {
        log() << "stepping down " << fullName << " threw exception: " << e.toString();
    }
}

void Manager::checkAuthIssues() {
    int total = 0;
    int down = 0;
    int authIssues = 0;
    for (const Member* m = _rs->head(); m; m = m->next()) {
        total++;
        if (!m->hbinfo().up()) {
            down++;
            if (m->hbinfo().authIssue)
                authIssues++;
        }
    }
    if (authIssues > 0 && down == total) {
        log() << "replset error could not reach/authenticate against any members";
        if (_rs->box.getPrimary() == _rs->self()) {
            log() << RamLog::get("rs") << "auth problems, relinquishing primary";
            _rs->relinquish();
        }
        _rs->blockSync(true);
    } else {
        _rs->blockSync(false);
    }
}

const Member* Manager::findRemotePrimary(bool& two) {
    two = false;
    const Member* found = nullptr;
    for (const Member* m = _rs->head(); m; m = m->next()) {
        if (m->hbinfo().state == MemberState::kPrimary && m->hbinfo().up()) {
            if (found) {
                two = true;
                return nullptr;
            }
            found = m;
        }
    }
    if (found)
        noteRemotePrimary(found);
    return found;
}

void Manager::noteRemotePrimary(const Member* m) {
    if (_rs->box.getPrimary() == m)
        return;
    if (_rs->iAmArbiterOnly()) {
        _rs->box.set(MemberState::kArbiter, m);
        return;
    }
    if (_rs->currentState() == MemberState::kPrimary) {
        // Two primaries: one was cut off or paused while the others elected
        // the second. The later election has the set's newest majority
        // behind it, so the member elected earlier gives way, whichever sees
        // the other first. A member that does not report when it was
        // elected is given way to, as before.
        const OpTime theirs = m->hbinfo().electionTime;
        const OpTime ours = _rs->elect.electionTime();
        if (!theirs.isNull() && theirs < ours) {
            log() << "another primary seen in replicaset, " << m->fullName()
                  << " was elected before this member; staying primary";
            return;
        }
        log() << "stepping down; another primary seen in replicaset";
        _rs->relinquish();
    }
    _rs->box.setOtherPrimary(m);
}

void Manager::msgReceivedNewConfig(BSONObj config) {
    log() << RamLog::get("rs") << "replset msgReceivedNewConfig version: "
          << config.getField("version").toString();
    std::unique_ptr<ReplSetConfig> cfg = ReplSetConfig::fromDocument(config, false);
    const int current = _rs->config().version;
    if (cfg->version > current) {
        _rs->haveNewConfig(*cfg, false);
    } else {
        log() << RamLog::get("rs") << "replSet info msgReceivedNewConfig but version isn't higher " << cfg->version
              << ' ' << current;
    }
}

}  // namespace telvo
