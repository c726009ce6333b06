/*
 * Runs the decisions of a ReplCoordinator as steps over the replica-set object. Under the
 * replica-set lock, a step copies the object's records and heartbeats into the coordinator, lets
 * the decision run, carries out the returned actions in order, then stores the new state back and
 * publishes the view. The coordinator lives on between steps, and _stored remembers what was last
 * written to the object, so a value changed there by someone else is noticed and taken over.
 * Decisions from other threads go through post, which hands them to the manager while it is
 * serving.
 */
#include "telvo/db/repl/rs_driver.h"

#include <string>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/health.h"
#include "telvo/db/repl/manager.h"
#include "telvo/db/repl/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {

// The id and host are separate arguments because the callers take them from different places: a
// configuration document's entry or a live member record.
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

// A failed reply or a database exception is only logged, so when a step-down action names several
// hosts, the remaining ones are still asked.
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

std::optional<unsigned> idOf(const Member* m) {
    if (!m)
        return std::nullopt;
    return m->id();
}

}  // namespace

CoordinatorConfig coordinatorConfigOf(const ReplSetConfig& config) {
    CoordinatorConfig cfg;
    cfg.setName = config._id;
    cfg.version = config.version;
    for (const MemberCfg& m : config.members)
        cfg.members.push_back(entryOf(static_cast<unsigned>(m._id), m.h.toString(), m));
    return cfg;
}

ReplDriver::ReplDriver(ReplSetImpl& rs) : _rs(rs), _coordinator(0, CoordinatorConfig()) {}

// Builds the configuration from the live records instead of the document. This member's entry
// comes first, then the linked list of the others. Without a configuration the version is -1, and
// without a self record the host is empty.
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

// A coordinator is built for one id, so a changed id needs a new one, which receives the old
// configuration and memory. Peer data is not carried over here; takeInputs fills it in afterwards.
void ReplDriver::takeSelfId() {
    if (_coordinator.self().id == _rs.selfIdValue())
        return;
    ReplCoordinator fresh(_rs.selfIdValue(), _coordinator.config());
    fresh.restore(_coordinator.memory());
    _coordinator = std::move(fresh);
}

void ReplDriver::takeInputs() {
    const ReplSetConfig* const cfg = _rs.haveConfig() ? &_rs.config() : nullptr;
    // The pointers are compared, not the contents, so a reinstall happens when the configuration,
    // self record or list head is replaced. The id is settled first, because the configuration
    // must go into the coordinator that will be used.
    if (cfg != _installedConfig || _rs.self() != _installedSelf || _rs.head() != _installedHead) {
        _installedConfig = cfg;
        _installedSelf = _rs.self();
        _installedHead = _rs.head();
        takeSelfId();
        _coordinator.installConfig(configOfObject());
    }
    for (const Member* m = _rs.head(); m; m = m->next()) {
        // A member for which the coordinator has no peer entry is skipped, and its heartbeat data
        // plays no part in the step.
        CoordinatorPeer* const peer = _coordinator.mutablePeer(m->id());
        if (!peer)
            continue;
        const HeartbeatInfo& hb = m->hbinfo();
        peer->health = hb.health;
        peer->state = hb.state;
        peer->opTime = hb.opTime;
        peer->electionTime = hb.electionTime;
        peer->authIssue = hb.authIssue;
        peer->upSince = static_cast<time_t>(static_cast<std::int64_t>(hb.upSince));
        peer->downSince = hb.downSince;
        peer->lastHeartbeat = static_cast<time_t>(static_cast<std::int64_t>(hb.lastHeartbeat));
        peer->lastHeartbeatRecv = static_cast<time_t>(static_cast<std::int64_t>(hb.lastHeartbeatRecv));
        peer->lastHeartbeatMessage = hb.lastHeartbeatMessage.get();
    }
    _coordinator.setLastOpTimeWritten(_rs.lastOpTimeWrittenValue());

    // Only the driver stores these into the object; a value that differs
    // from the one it stored last was set by a test building its scenario.
    ReplCoordinator::Memory memory = _coordinator.memory();
    // Starts from the coordinator's own memory and overrides just the fields that differ from
    // _stored. If _stored has SECONDARY and the box now holds PRIMARY, PRIMARY is taken; if they
    // agree, the coordinator's value stands.
    const StateBox::SP sp = _rs.box.get();
    if (sp.state != _stored.state)
        memory.state = sp.state;
    if (idOf(sp.primary) != _stored.primary)
        memory.primary = idOf(sp.primary);
    if (_rs.electableSet != _stored.electable)
        memory.electable = _rs.electableSet;
    if (_rs.elect.steppedDownUntil.load() != _stored.steppedDownUntil)
        memory.steppedDownUntil = _rs.elect.steppedDownUntil.load();
    if (_rs._maintenanceMode.load() != _stored.maintenanceMode)
        memory.maintenanceMode = _rs._maintenanceMode.load();
    if (_rs._blockSync.load() != _stored.blockSync)
        memory.blockSync = _rs._blockSync.load();
    if (_rs.elect.electionTime() != _stored.electionTime)
        memory.electionTime = _rs.elect.electionTime();
    _coordinator.restore(memory);
}

// The order matters: actions such as a relinquish change the state box before storeAndPublish
// compares it with the coordinator. The lock is held throughout, and installConfig calls this with
// the lock already taken, so the lock has to allow nesting on one thread.
CoordinatorActions ReplDriver::step(const Decision& decide) {
    RSBase::lock lk(&_rs);
    takeInputs();
    CoordinatorActions actions = decide(_coordinator);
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
    takeSelfId();
    const CoordinatorConfig proposed = configOfObject();
    return step([&](ReplCoordinator& c) { return c.installConfig(proposed, full); });
}

CoordinatorActions ReplDriver::removeSelf(const CoordinatorConfig& without) {
    // Installs the caller's configuration, not the one read from the object, whose records may
    // still include this member.
    return step([&](ReplCoordinator& c) { return c.installConfig(without, false); });
}

void ReplDriver::post(Decision decide) {
    Manager* const manager = _rs.mgr.load();
    // On the manager's own thread, or with no manager serving, the step runs right here. Otherwise
    // it is handed over, so the caller must not count on its effect when post returns, and this
    // driver has to outlive the queued call.
    if (manager && manager->serving() && !manager->onServingThread()) {
        manager->send([this, decide = std::move(decide)] { step(decide); });
        return;
    }
    step(decide);
}

void ReplDriver::requestState(MemberState state) {
    // The state is captured by value, since the decision may run after this call has returned.
    post([state](ReplCoordinator& c) { return c.changeState(state); });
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

// Returns the first match as a pointer into actions, so it is valid only while that container
// lives unchanged.
const CoordinatorAction* findAction(const CoordinatorActions& actions, CoordinatorAction::Kind kind) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind == kind)
            return &a;
    }
    return nullptr;
}

void ReplDriver::carryOutRelinquish(const CoordinatorAction& relinquish) {
    {
        // The role changes before the sockets are closed, and both happen under the global write
        // lock. The lock's block ends before the sharding reset. A state other than PRIMARY or
        // STARTUP2 leaves the box as it is.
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
            // Other kinds are not carried out here. The state change is read by storeAndPublish,
            // and step returns the whole list to its caller.
            default:
                break;
        }
    }
}

void ReplDriver::storeAndPublish(const CoordinatorActions& actions) {
    const ReplCoordinator::Memory now = _coordinator.memory();
    // A primary id without a member record becomes null in the box. The next takeInputs then sees
    // a difference from _stored and clears the coordinator's primary as well.
    const Member* const primary = now.primary ? _rs.findById(*now.primary) : nullptr;
    const CoordinatorAction* const changed = findAction(actions, CoordinatorAction::Kind::kStateChanged);
    // A quiet change skips box.change; the set call below then writes the state together with the
    // primary.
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
    // Remembered after the stores, as the baseline that the next takeInputs compares against.
    // Publishing comes last so that the view is made from the new values.
    _stored = now;
    _rs.publishView();
}

}  // namespace telvo
