/*
 * Carries out on the manager's thread what the coordinator decides. A state check or a heartbeat
 * result is stepped through the driver under the replica-set lock; if the returned actions ask for
 * an election, the in-progress flag is set, the lock released and the election run. A newer
 * configuration takes a similar path and ends in an installation.
 */
#include "telvo/db/repl/replset/manager.h"

#include <atomic>
#include <memory>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_driver.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

Manager::Manager(ReplSetImpl* rs) : task::Server("rsMgr"), _rs(rs) {}

Manager::~Manager() {
    log() << RamLog::get("rs") << "info: ~Manager called";
    // Cleared so that later loads of mgr find null instead of a destroyed manager.
    _rs->mgr.store(nullptr);
}

void Manager::onStart() {
    Client::initThread("rsMgr");
    grantInternalAuthorizationToCurrentClient();
    _servingThread.store(std::this_thread::get_id());
}

void Manager::checkNewState() {
    // The published object may be null or differ from _rs, so both are checked for the marker
    // before use.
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
        const CoordinatorActions actions =
            _rs->driver().step([&](ReplCoordinator& c) { return c.checkNewState(_rs->elect.clock()); });
        if (!findAction(actions, CoordinatorAction::Kind::kStartElection))
            return;
        // Set while the lock is still held; the block then ends, so the election runs without it.
        _electionInProgress.store(true);
    }
    runElection();
}

void Manager::heartbeatResult(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured,
                              std::int64_t nowMillis) {
    {
        RSBase::lock lk(_rs);
        const CoordinatorActions actions = _rs->driver().applyHeartbeat(outcome, measured, nowMillis);
        if (!findAction(actions, CoordinatorAction::Kind::kStartElection))
            return;
        _electionInProgress.store(true);
    }
    runElection();
}

void Manager::runElection() {
    // Nothing thrown by the election leaves this function, so the cleanup below is reached on each
    // path. A retry queued here cannot start before this call returns, and by then the flag is
    // clear.
    try {
        _rs->elect.electSelf();
    } catch (const RetryAfterSleepException&) {
        // The calls that arrived during the sleep run first; the state check
        // runs again behind them.
        send([this] { checkNewState(); });
    } catch (...) {
        log() << RamLog::get("rs") << "replSet error unexpected assertion in rs manager";
    }
    _rs->driver().step([](ReplCoordinator& c) {
        c.endElection();
        return CoordinatorActions();
    });
    _electionInProgress.store(false);
}

void ReplSetImpl::requestStateCheck() {
    // Without a manager the request is dropped, not kept for later.
    if (Manager* const manager = mgr.load())
        manager->send([manager] { manager->checkNewState(); });
}

void Manager::msgReceivedNewConfig(BSONObj config) {
    log() << RamLog::get("rs") << "replset msgReceivedNewConfig version: "
          << config.getField("version").toString();
    std::unique_ptr<ReplSetConfig> cfg = ReplSetConfig::fromDocument(config, false);
    // The coordinator judges by set name and version alone; the parsed configuration is installed
    // only if it answers with kInstallConfig.
    CoordinatorConfig proposed;
    proposed.setName = cfg->_id;
    proposed.version = cfg->version;
    const CoordinatorActions actions =
        _rs->driver().step([&](ReplCoordinator& c) { return c.msgReceivedNewConfig(proposed); });
    if (findAction(actions, CoordinatorAction::Kind::kInstallConfig))
        _rs->haveNewConfig(*cfg, false);
}

}  // namespace telvo
