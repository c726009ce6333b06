// Becoming and leaving primary: taking the role after a won election, giving
// it up, step-down and freeze, maintenance mode and the block on syncing.
// Lock order: the replica-set lock, then the global write lock, then the
// state box's lock.
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_driver.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {


}  // namespace

bool ReplSetImpl::iAmPotentiallyHot() {
    const MemberCfg mine = myConfig();
    return !mine.arbiterOnly && mine.priority > 0 && elect.clock() >= elect.steppedDownUntil.load() &&
           currentState() == MemberState::kSecondary;
}

void ReplSetImpl::assumePrimary() {
    LOG(2) << "replSet assuming primary";
    OpTime electedAt;
    verify(iAmPotentiallyHot());
    LOG(1) << "replSet waiting for replication to finish before becoming primary";
    // Everything fetched is applied before this member takes writes, with no
    // lock held while it waits.
    if (DataSyncThreads* const sync = dataSync())
        sync->pauseAndDrain();

    // The state changes as a step of the driver, whose lock comes before the
    // global write lock; it is taken only once the drain is over.
    lock rsLock(this);
    Lock::GlobalWrite lk;
    {
        DBDirectClient client(DirectPrivilege::kInternal);
        BSONObjBuilder newestFirst;
        newestFirst.append("$natural", -1);
        const BSONObj newest = client.findOne(kRsOplogNs, Query().sort(newestFirst.obj()), nullptr,
                                              DBClientBase::kQueryOptionSlaveOk);
        if (!newest.isEmpty())
            OpTime::setLastIssued(opTimeOf(newest.getField("ts")));
    }
    {
        // Issued after the newest entry of the oplog: later than every
        // election whose writes this member holds.
        const mutex::Guard generatorLock(OpTime::generatorMutex());
        electedAt = OpTime::now(generatorLock);
    }
    elect.newElection(electedAt);
    driver().step([&](ReplCoordinator& c) { return c.onPrimaryAssumed(electedAt); });
    dropTempCollections();
}

void ReplSetImpl::dropTempCollections() {
    std::vector<std::string> names;
    collectDatabaseNames(names);
    for (const std::string& name : names) {
        if (name == "local")
            continue;
        Client::Context ctx(name);
        if (Database* const db = ctx.db())
            db->clearTmpCollections();
    }
}

void ReplSetImpl::relinquish() {
    driver().step([](ReplCoordinator& c) { return c.relinquish(); });
}

void ReplSetImpl::forgetPrimary() {
    driver().step([](ReplCoordinator& c) { return c.forgetPrimary(); });
}

bool ReplSetImpl::stepDown(int seconds) {
    bool applied = false;
    driver().step([&](ReplCoordinator& c) {
        std::optional<CoordinatorActions> actions = c.stepDown(seconds, elect.clock());
        applied = actions.has_value();
        return actions.value_or(CoordinatorActions());
    });
    return applied;
}

bool ReplSetImpl::freeze(int seconds) {
    driver().step([&](ReplCoordinator& c) { return c.freeze(seconds, elect.clock()); });
    return true;
}

bool ReplSetImpl::setMaintenanceMode(bool inc) {
    lock rsLock(this);
    Lock::GlobalWrite lk;
    bool applied = false;
    driver().step([&](ReplCoordinator& c) {
        std::optional<CoordinatorActions> actions = c.setMaintenanceMode(inc);
        applied = actions.has_value();
        return actions.value_or(CoordinatorActions());
    });
    return applied;
}

void ReplSetImpl::blockSync(bool block) {
    driver().step([&](ReplCoordinator& c) { return c.setBlockSync(block); });
}

}  // namespace telvo
