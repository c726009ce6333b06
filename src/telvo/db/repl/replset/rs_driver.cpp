/*
 * Runs each decision against one long-lived coordinator and mirrors the outcome into the
 * replica-set object. Control meets in step: it refreshes the coordinator's inputs, calls the
 * decision, carries out the returned actions and then stores and publishes, all under one hold of
 * the replica-set lock. post and postHeartbeat lead there through the manager's queue, or directly
 * when no manager thread serves. Two memories link one step to the next: the _installed pointers
 * show whether the object's configuration was replaced, and _storedPeers shows which record fields
 * changed since they were last written.
 */
#include "telvo/db/repl/replset/rs_driver.h"

#include <string>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {

CoordinatorMemberConfig entryOf(unsigned id, const std::string& host, const MemberCfg& cfg) {
    CoordinatorMemberConfig entry;
    entry.id = id;
    entry.host = host;
    entry.priority = cfg.priority;
    entry.votes = static_cast<int>(cfg.votes);
    entry.arbiterOnly = cfg.arbiterOnly;
    entry.slaveDelay = cfg.slaveDelay;
    entry.hidden = cfg.hidden;
    return entry;
}

// A refused command and a DBException both end in a log line, so a member that can't be reached
// doesn't stop the remaining actions of the step or the storing that follows them.
void runStepDownRequest(const std::string& fullName) {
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

}  // namespace

// Keeps the members in the order of the configuration, whereas configOfObject puts this member
// first.
CoordinatorConfig coordinatorConfigOf(const ReplSetConfig& config) {
    CoordinatorConfig cfg;
    cfg.setName = config._id;
    cfg.version = config.version;
    for (const MemberCfg& m : config.members)
        cfg.members.push_back(entryOf(static_cast<unsigned>(m._id), m.h.toString(), m));
    return cfg;
}

// Id 0 and the empty configuration are placeholders. The _installed pointers start as null, so the
// first step that finds a configuration, an own record or a member list in the object replaces
// them.
ReplDriver::ReplDriver(ReplSetImpl& rs) : _rs(rs), _coordinator(0, CoordinatorConfig()) {}

// This member comes first, then the list from head() in its order. With no configuration the
// version is -1; with no own record this member is still listed, under selfIdValue() and with an
// empty host.
CoordinatorConfig ReplDriver::configOfObject() const {
    CoordinatorConfig cfg;
    cfg.setName = _rs.name();
    cfg.version = _rs.haveConfig() ? _rs.config().version : -1;
    const Member* const self = _rs.self();
    cfg.members.push_back(entryOf(_rs.selfIdValue(), self ? self->fullName() : std::string(), _rs.myConfig()));
    for (const Member* m = _rs.head(); m; m = m->next())
        cfg.members.push_back(entryOf(m->id(), m->fullName(), m->config()));
    return cfg;
}

// The id is given to a coordinator when it is built, so a changed id needs a new one. It starts
// with the old configuration and takes over the old memory, so decisions already made still bind;
// callers install the new configuration afterwards.
void ReplDriver::takeSelfId() {
    if (_coordinator.self().id == _rs.selfIdValue())
        return;
    ReplCoordinator fresh(_rs.selfIdValue(), _coordinator.config());
    fresh.restore(_coordinator.memory());
    _coordinator = std::move(fresh);
}

void ReplDriver::takeInputs() {
    const ReplSetConfig* const cfg = _rs.haveConfig() ? &_rs.config() : nullptr;
    // Compares addresses, not contents: a replaced configuration, own record or list head counts
    // as new, even if its values are equal.
    if (cfg != _installedConfig || _rs.self() != _installedSelf || _rs.head() != _installedHead) {
        _installedConfig = cfg;
        _installedSelf = _rs.self();
        _installedHead = _rs.head();
        takeSelfId();
        // The actions returned here are dropped. A configuration whose actions must be carried out
        // has to go through ReplDriver::installConfig, which sets the three pointers beforehand so
        // that this branch is skipped.
        _coordinator.installConfig(configOfObject());
        // Records built with the configuration start as the coordinator's.
        _storedPeers = _coordinator.peers();
    }
    // Done on each step, not only after a new configuration, since the oplog position moves
    // without any step.
    _coordinator.setLastOpTimeWritten(_rs.lastOpTimeWrittenValue());
}

CoordinatorActions ReplDriver::step(const Decision& decide) {
    RSBase::lock lk(&_rs);
    takeInputs();
    CoordinatorActions actions = decide(_coordinator);
    // Comes before storeAndPublish so that a relinquish moves the state in the object under the
    // global write lock; storing afterwards finds that move already made.
    carryOut(actions);
    storeAndPublish(actions);
    return actions;
}

CoordinatorActions ReplDriver::installConfig(bool full) {
    RSBase::lock lk(&_rs);
    // The object's new records are installed by the step itself, with its
    // decisions about the recorded primary and this member.
    _installedConfig = _rs.haveConfig() ? &_rs.config() : nullptr;
    _installedSelf = _rs.self();
    _installedHead = _rs.head();
    // Must precede the step: with the pointers already set, takeInputs no longer looks at the id.
    takeSelfId();
    const CoordinatorConfig proposed = configOfObject();
    return step([&](ReplCoordinator& c) { return c.installConfig(proposed, full); });
}

// Leaves the _installed pointers alone. They still match the object's kept configuration, so the
// next step doesn't install that one over the one given here.
CoordinatorActions ReplDriver::removeSelf(const CoordinatorConfig& without) {
    return step([&](ReplCoordinator& c) { return c.installConfig(without, false); });
}

// When queued, decide runs after this call has returned, so whatever it captures by reference must
// live until then. On the serving thread it runs at once, ahead of requests still in the queue.
void ReplDriver::post(Decision decide) {
    Manager* const manager = _rs.mgr.load();
    if (manager && manager->serving() && !manager->onServingThread()) {
        manager->send([this, decide = std::move(decide)] { step(decide); });
        return;
    }
    step(decide);
}

void ReplDriver::requestState(MemberState state) {
    post([state](ReplCoordinator& c) { return c.changeState(state); });
}

CoordinatorActions ReplDriver::applyHeartbeat(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured,
                                              std::int64_t nowMillis) {
    // Held across the step and the writes below, so no other holder of the lock sees the new marks
    // without the measured values. step takes the same lock again inside.
    RSBase::lock lk(&_rs);
    CoordinatorActions actions = step([&](ReplCoordinator& c) { return c.onHeartbeat(outcome, nowMillis); });
    // The id may no longer name a member by the time the result is applied; then the measurements
    // are dropped. This member's own record is left out too.
    if (Member* const m = _rs.findById(outcome.id); m && m != _rs.self()) {
        HeartbeatInfo& record = m->hbinfoForUpdate();
        record.pingMs = measured.pingMs.load();
        record.skew = measured.skew.load();
        record.syncingTo.set(measured.syncingTo.get());
    }
    return actions;
}

void ReplDriver::postHeartbeat(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured,
                               std::int64_t nowMillis) {
    Manager* const manager = _rs.mgr.load();
    if (manager && manager->serving()) {
        if (manager->onServingThread()) {
            manager->heartbeatResult(outcome, measured, nowMillis);
            return;
        }
        // outcome and measured are copied into the message because the caller's objects may be
        // gone when it is handled.
        manager->send(
            [manager, outcome, measured, nowMillis] { manager->heartbeatResult(outcome, measured, nowMillis); });
        return;
    }
    const CoordinatorActions actions = applyHeartbeat(outcome, measured, nowMillis);
    // Elections are the state manager's; without its thread the check that
    // asked for one ends it.
    if (findAction(actions, CoordinatorAction::Kind::kStartElection)) {
        step([](ReplCoordinator& c) {
            c.endElection();
            return CoordinatorActions();
        });
    }
}

// Returns no actions, yet the step still does its work: storeRecords sees the changed receive time
// and writes it into the member's record.
void ReplDriver::noteHeartbeatReceived(unsigned id, time_t now) {
    step([&](ReplCoordinator& c) {
        c.noteHeartbeatReceived(id, now);
        return CoordinatorActions();
    });
}

void carryOutLogs(const CoordinatorActions& actions) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind != CoordinatorAction::Kind::kLog)
            continue;
        if (a.toRamLog)
            LOG(a.level) << RamLog::get("rs") << a.text;
        else
            LOG(a.level) << a.text;
    }
}

// Gives the first match. The pointer leads into actions and is valid only as long as that list is.
const CoordinatorAction* findAction(const CoordinatorActions& actions, CoordinatorAction::Kind kind) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind == kind)
            return &a;
    }
    return nullptr;
}

// PRIMARY moves to SECONDARY and STARTUP2 to RECOVERING; for another state the object is left as
// it is. The sharding reset is decided separately and runs after the inner block has released the
// global lock.
void ReplDriver::carryOutRelinquish(const CoordinatorAction& relinquish) {
    {
        Lock::GlobalWrite lk;
        LOG(2) << "replSet attempting to relinquish";
        if (relinquish.state == MemberState::kPrimary) {
            log() << RamLog::get("rs") << "replSet relinquishing primary state";
            _rs.box.change(MemberState::kSecondary, _rs.self());
            log() << RamLog::get("rs") << "replSet closing client sockets after relinquishing primary";
            MessagingPort::closeAllSockets(ScopedConn::keepOpen);
        } else if (relinquish.state == MemberState::kStartup2) {
            _rs.box.change(MemberState::kRecovering, _rs.self());
        }
    }
    if (relinquish.resetSharding)
        shardingFace().resetShardingState();
}

void ReplDriver::carryOut(const CoordinatorActions& actions) {
    for (const CoordinatorAction& a : actions) {
        switch (a.kind) {
            case CoordinatorAction::Kind::kLog:
                // Passes one action at a time, so log lines keep their place among the
                // relinquishes and step-down requests around them.
                carryOutLogs({a});
                break;
            case CoordinatorAction::Kind::kSetHeartbeatMessage:
                _rs.sethbmsg(a.text, a.level);
                break;
            case CoordinatorAction::Kind::kRelinquish:
                carryOutRelinquish(a);
                break;
            case CoordinatorAction::Kind::kSendStepDown:
                for (const std::string& host : a.hosts)
                    runStepDownRequest(host);
                break;
            default:
                break;
        }
    }
}

// A state change normally goes through box.change. If the kStateChanged action has its flag set,
// change is skipped and box.set below brings in the state. For example, with RECOVERING in the box
// and SECONDARY decided, an unflagged step calls change, and set follows only if the primary or
// state still differs. A primary id without a member record is stored as null.
void ReplDriver::storeAndPublish(const CoordinatorActions& actions) {
    const ReplCoordinator::Memory now = _coordinator.memory();
    const Member* const primary = now.primary ? _rs.findById(*now.primary) : nullptr;
    const CoordinatorAction* const changed = findAction(actions, CoordinatorAction::Kind::kStateChanged);
    const bool quiet = changed && changed->flag;
    if (_rs.box.getState() != now.state && !quiet)
        _rs.box.change(now.state, _rs.self());
    if (_rs.box.getPrimary() != primary || _rs.box.getState() != now.state)
        _rs.box.set(now.state, primary);
    if (_rs.electableSet != now.electable)
        _rs.electableSet = now.electable;
    _rs.elect.steppedDownUntil.store(now.steppedDownUntil);
    _rs._maintenanceMode.store(now.maintenanceMode);
    _rs._blockSync.store(now.blockSync);
    storeRecords();
    // Comes last so that the view is built from the values stored above.
    _rs.publishView();
}

const CoordinatorPeer* ReplDriver::storedPeer(unsigned id) const {
    for (const CoordinatorPeer& p : _storedPeers) {
        if (p.config.id == id)
            return &p;
    }
    return nullptr;
}

// Compares each coordinator record with its last stored copy, field by field. If only health went
// from -1 to 1, only health is written. A member with no stored copy gets all the fields, and one
// the coordinator doesn't know is skipped.
void ReplDriver::storeRecords() {
    for (Member* m = _rs.head(); m; m = m->next()) {
        const CoordinatorPeer* const peer = _coordinator.peer(m->id());
        if (!peer)
            continue;
        // Only what a step changed is written, so that a record keeps what
        // was written into it when it was built.
        const CoordinatorPeer* const stored = storedPeer(m->id());
        if (stored && *stored == *peer)
            continue;
        HeartbeatInfo& record = m->hbinfoForUpdate();
        const auto changed = [&](auto field) { return !stored || stored->*field != peer->*field; };
        if (changed(&CoordinatorPeer::health))
            record.health = peer->health;
        if (changed(&CoordinatorPeer::state))
            record.state = peer->state;
        if (changed(&CoordinatorPeer::opTime))
            record.opTime = peer->opTime;
        if (changed(&CoordinatorPeer::electionTime))
            record.electionTime = peer->electionTime;
        if (changed(&CoordinatorPeer::authIssue))
            record.authIssue = peer->authIssue;
        if (changed(&CoordinatorPeer::upSince))
            record.upSince = static_cast<std::int64_t>(peer->upSince);
        if (changed(&CoordinatorPeer::downSince))
            record.downSince = peer->downSince;
        if (changed(&CoordinatorPeer::lastHeartbeat))
            record.lastHeartbeat = static_cast<std::int64_t>(peer->lastHeartbeat);
        if (changed(&CoordinatorPeer::lastHeartbeatRecv))
            record.lastHeartbeatRecv = static_cast<std::int64_t>(peer->lastHeartbeatRecv);
        if (changed(&CoordinatorPeer::lastHeartbeatMessage))
            record.lastHeartbeatMessage.set(peer->lastHeartbeatMessage);
    }
    // Must follow the writes. With an old copy, a health that went 1, 0, 1 would equal the
    // remembered 1 at the last step, and the record would stay at 0.
    _storedPeers = _coordinator.peers();
}

void ReplDriver::updateHeartbeatInfo(const HeartbeatInfo& info) {
    RSBase::lock lk(&_rs);
    step([&](ReplCoordinator& c) {
        // Null when the coordinator has no record of this id; the step then changes no peer but
        // still stores and publishes.
        if (CoordinatorPeer* const p = c.mutablePeer(info.id)) {
            p->health = info.health;
            p->state = info.state;
            p->opTime = info.opTime;
            p->electionTime = info.electionTime;
            p->authIssue = info.authIssue;
            p->upSince = static_cast<time_t>(info.upSince.load());
            p->downSince = info.downSince;
            p->lastHeartbeat = static_cast<time_t>(info.lastHeartbeat.load());
            p->lastHeartbeatMessage = info.lastHeartbeatMessage.get();
        }
        return CoordinatorActions();
    });
    // The step has written only the fields the coordinator keeps; updateFrom then hands the whole
    // of info to the member's record, under the same hold of the lock.
    if (Member* const m = _rs.findById(info.id); m && m != _rs.self())
        m->hbinfoForUpdate().updateFrom(info);
}

}  // namespace telvo
