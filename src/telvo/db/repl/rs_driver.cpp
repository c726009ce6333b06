#include "telvo/db/repl/rs_driver.h"

#include <string>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/health.h"
#include "telvo/db/repl/rs.h"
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

DriverMemory& driverMemory() {
    static DriverMemory memory;
    return memory;
}

ReplCoordinator loadCoordinator(ReplSetImpl& rs, bool electionInProgress) {
    CoordinatorConfig cfg;
    cfg.setName = rs.name();
    cfg.version = rs.config().version;
    const unsigned selfId = rs.selfIdValue();
    const Member* const self = rs.self();
    cfg.members.push_back(entryOf(selfId, self ? self->fullName() : std::string(), rs.myConfig()));
    for (const Member* m = rs.head(); m; m = m->next())
        cfg.members.push_back(entryOf(m->id(), m->fullName(), m->config()));

    ReplCoordinator c(selfId, cfg);
    for (const Member* m = rs.head(); m; m = m->next()) {
        CoordinatorPeer* const peer = c.mutablePeer(m->id());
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

    ReplCoordinator::Memory memory;
    const StateBox::SP sp = rs.box.get();
    memory.state = sp.state;
    if (sp.primary)
        memory.primary = sp.primary->id();
    memory.electable = rs.electableSet;
    memory.lastVote = {rs.elect.lastVoteValue().when, rs.elect.lastVoteValue().who};
    memory.steppedDownUntil = rs.elect.steppedDownUntil.load();
    memory.maintenanceMode = rs._maintenanceMode.load();
    memory.blockSync = rs._blockSync.load();
    memory.lastOpTimeWritten = rs.lastOpTimeWrittenValue();
    memory.electionTime = rs.elect.electionTime();
    memory.electionInProgress = electionInProgress;
    memory.sleptBeforeRetry = rs.elect.sleptBeforeRetry;
    const DriverMemory& driver = driverMemory();
    memory.electionStart = driver.electionStart;
    memory.electionConfigVersion = driver.electionConfigVersion;
    memory.cannotElectChecks = driver.cannotElectChecks;
    memory.noMajorityChecks = driver.noMajorityChecks;
    memory.noMajorityLast = driver.noMajorityLast;
    memory.evenVotesWarned = driver.evenVotesWarned;
    // A state check runs whenever the state manager is asked for one; the
    // health tasks keep their own clock of the last check.
    memory.lastStateCheck = 0;
    c.restore(memory);
    return c;
}

const CoordinatorAction* findAction(const CoordinatorActions& actions, CoordinatorAction::Kind kind) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind == kind)
            return &a;
    }
    return nullptr;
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

void carryOutRelinquish(ReplSetImpl& rs) {
    {
        Lock::GlobalWrite lk;
        LOG(2) << "replSet attempting to relinquish";
        // The state is read again under the lock: the step decided to give
        // the role up, the lock decides from what.
        const MemberState state = rs.currentState();
        if (state == MemberState::kPrimary) {
            log() << RamLog::get("rs") << "replSet relinquishing primary state";
            rs.changeState(MemberState::kSecondary);
            log() << RamLog::get("rs") << "replSet closing client sockets after relinquishing primary";
            MessagingPort::closeAllSockets(ScopedConn::keepOpen);
        } else if (state == MemberState::kStartup2) {
            // A member still starting up holds no sharding state to forget.
            rs.changeState(MemberState::kRecovering);
            return;
        }
    }
    shardingFace().resetShardingState();
}

void completeStep(ReplSetImpl& rs,
                  const ReplCoordinator::Memory& before,
                  const ReplCoordinator& after,
                  const CoordinatorActions& actions) {
    for (const CoordinatorAction& a : actions) {
        switch (a.kind) {
            case CoordinatorAction::Kind::kLog:
                carryOutLogs({a});
                break;
            case CoordinatorAction::Kind::kSetHeartbeatMessage:
                rs.sethbmsg(a.text, a.level);
                break;
            case CoordinatorAction::Kind::kRelinquish:
                carryOutRelinquish(rs);
                break;
            case CoordinatorAction::Kind::kSendStepDown:
                for (const std::string& host : a.hosts)
                    runStepDownRequest(host);
                break;
            default:
                break;
        }
    }

    const ReplCoordinator::Memory now = after.memory();
    // Only what the step changed is stored: the applier and the other
    // threads change the state meanwhile, and a step must not put back what
    // it merely read.
    if (now.state != before.state && now.state != rs.currentState())
        rs.changeState(now.state);
    if (now.primary != before.primary || now.state != before.state) {
        const Member* const primary = now.primary ? rs.findById(*now.primary) : nullptr;
        if (rs.box.getPrimary() != primary)
            rs.box.set(rs.currentState(), primary);
    }
    if (now.electable != before.electable)
        rs.electableSet = now.electable;
    if (now.steppedDownUntil != before.steppedDownUntil)
        rs.elect.steppedDownUntil.store(now.steppedDownUntil);
    if (now.maintenanceMode != before.maintenanceMode)
        rs._maintenanceMode.store(now.maintenanceMode);
    if (now.blockSync != before.blockSync)
        rs._blockSync.store(now.blockSync);
    rs.elect.sleptBeforeRetry = now.sleptBeforeRetry;
    DriverMemory& driver = driverMemory();
    driver.electionStart = now.electionStart;
    driver.electionConfigVersion = now.electionConfigVersion;
    driver.cannotElectChecks = now.cannotElectChecks;
    driver.noMajorityChecks = now.noMajorityChecks;
    driver.noMajorityLast = now.noMajorityLast;
    driver.evenVotesWarned = now.evenVotesWarned;
    rs.publishView();
}

}  // namespace telvo
