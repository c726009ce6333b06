/*
 * Runs the set's state checks and configuration changes as calls on the "rsMgr" thread. Each call
 * loads a coordinator from the member's state under the RSBase lock and lets it choose the
 * actions; elections and configuration installs are carried out after that lock is released.
 */
#include "telvo/db/repl/manager.h"

#include <atomic>
#include <memory>
#include <string>

#include "telvo/db/operation/client.h"
#include "telvo/db/repl/rs.h"
#include "telvo/db/repl/rs_config.h"
#include "telvo/db/repl/rs_driver.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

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
        // The memory is copied before the step runs, so completeStep can compare the coordinator's
        // state before and after it.
        ReplCoordinator coordinator = loadCoordinator(*_rs, false);
        const ReplCoordinator::Memory before = coordinator.memory();
        const CoordinatorActions actions = coordinator.checkNewState(_rs->elect.clock());
        completeStep(*_rs, before, coordinator, actions);
        if (!findAction(actions, CoordinatorAction::Kind::kStartElection))
            return;
        // Set under the lock that the check above reads it under. It stays set during electSelf,
        // which runs without the lock.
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
    // Reached after success, a requeue or an unexpected exception alike; if it stayed true, later
    // checks would return early and no election could start.
    _electionInProgress.store(false);
}

void Manager::msgReceivedNewConfig(BSONObj config) {
    log() << RamLog::get("rs") << "replset msgReceivedNewConfig version: "
          << config.getField("version").toString();
    std::unique_ptr<ReplSetConfig> cfg = ReplSetConfig::fromDocument(config, false);
    CoordinatorConfig proposed;
    proposed.setName = cfg->_id;
    proposed.version = cfg->version;
    CoordinatorActions actions;
    {
        RSBase::lock lk(_rs);
        // Only the choice is the step's: the installation rebuilds the
        // member records itself.
        actions = loadCoordinator(*_rs, _electionInProgress.load()).msgReceivedNewConfig(proposed);
    }
    // Logs are carried out whatever was decided, but the configuration is installed only when the
    // step asked for it.
    carryOutLogs(actions);
    if (findAction(actions, CoordinatorAction::Kind::kInstallConfig))
        _rs->haveNewConfig(*cfg, false);
}

}  // namespace telvo
