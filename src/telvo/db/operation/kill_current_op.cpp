#include "telvo/db/operation/kill_current_op.h"

#include <cmath>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(checkForInterruptFail);

KillCurrentOp& killCurrentOp = *new KillCurrentOp;

namespace {

constinit RegisteredHook<KillOpScriptHooks*> scriptHooks;

}  // namespace

KillOpScriptHooks* setKillOpScriptHooks(KillOpScriptHooks* hooks) {
    return scriptHooks.set(hooks);
}

InterruptStatusTelvod InterruptStatusTelvod::status;

namespace {

constexpr unsigned kMillisPerSecond = 1000;

// The draws of "checkForInterruptFail", shared by every thread that checks;
// seeded with the time in seconds before the entry point.
struct FailPointRandom {
    std::mutex mutex;
    PseudoRandom random{static_cast<long long>(curTimeMillis64() / kMillisPerSecond)};
};
FailPointRandom& failPointRandom = *new FailPointRandom;

// Whether the fail point's data selects the calling thread's operation.
bool opShouldFail(const Client& client, const BSONObj& data) {
    if (data.getField("conn").numberLong() != client.getConnectionId())
        return false;
    if (!data.getField("allowNested").trueValue() && client.curop()->parent())
        return false;
    long long draw;
    {
        std::lock_guard<std::mutex> lk(failPointRandom.mutex);
        draw = failPointRandom.random.nextInt64();
    }
    // In long double: the magnitude of the smallest 64-bit value and the
    // scale 2^63 are both exact there.
    const long double threshold = static_cast<long double>(data.getField("chance").numberDouble()) * 0x1p63L;
    return std::fabs(static_cast<long double>(draw)) <= threshold;
}

// The block of a fail point that fired: rarely run, so kept out of the
// checks.
[[gnu::cold, gnu::noinline]] void applyCheckForInterruptFail(const BSONObj& data) {
    Client& client = cc();
    if (!opShouldFail(client, data))
        return;
    CurOp* op = client.curop();
    log() << "set pending kill on " << (op->parent() ? "nested" : "top-level") << " op "
          << op->opNum() << ", for checkForInterruptFail";
    op->kill();
}

}  // namespace

bool KillCurrentOp::killImpl(unsigned opId, bool* pNotifyFlag) {
    bool found = false;
    for (Client* client : Client::clients) {
        for (CurOp* k = client->curop(); k; k = k->parent()) {
            if (k->opNum() != opId)
                continue;
            k->kill(pNotifyFlag);
            for (CurOp* l = client->curop(); l; l = l->parent())
                l->kill();
            found = true;
            break;
        }
        if (found)
            break;
    }
    if (found) {
        if (KillOpScriptHooks* const hooks = scriptHooks.get())
            hooks->interrupt(opId);
    }
    return found;
}

bool KillCurrentOp::kill(unsigned opId) {
    Client::LockedRegistry registry;
    return killImpl(opId, nullptr);
}

void KillCurrentOp::blockingKill(unsigned opId) {
    LOG(1) << "KillCurrentOp: starting blockingkill";

    Client::LockedRegistry registry;
    std::unique_lock<std::mutex> lk(_mutex);

    bool killed = false;
    _blockingKills.fetch_add(1, std::memory_order_seq_cst);
    if (!killImpl(opId, &killed)) {
        _blockingKills.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }

    registry.guard().underlying().unlock();
    LOG(1) << "KillCurrentOp: waiting for confirmation of kill";
    _condvar.wait(lk, [&killed] { return killed; });
    _blockingKills.fetch_sub(1, std::memory_order_seq_cst);
    LOG(1) << "KillCurrentOp: kill syncing complete";
}

void KillCurrentOp::killAll() {
    _globalKill.store(true, std::memory_order_seq_cst);
    if (KillOpScriptHooks* const hooks = scriptHooks.get())
        hooks->interruptAll();
}

void KillCurrentOp::reset() {
    _globalKill.store(false, std::memory_order_seq_cst);
}

void KillCurrentOp::notifyAllWaiters() {
    // A count of 0 read here orders this notification before any blocking
    // kill that starts later, as taking the mutex first would.
    if (_blockingKills.load(std::memory_order_seq_cst) == 0)
        return;
    std::lock_guard<std::mutex> lk(_mutex);
    if (Client* client = currentClient()) {
        if (CurOp* op = client->curop())
            op->setKillWaiterFlags();
    }
    _condvar.notify_all();
}

// Inline in both checks: an inactive fail point then costs a load and a
// test.
[[gnu::always_inline]] inline void KillCurrentOp::checkFailPoint() {
    ScopedFailPoint scoped(&checkForInterruptFail);
    while (scoped.checkOnce())
        applyCheckForInterruptFail(scoped.getData());
}

void KillCurrentOp::checkForInterrupt(bool heedMutex) {
    Client& client = cc();

    if (heedMutex && Lock::somethingWriteLocked() && client.writtenThisPass())
        return;

    uassert(11600, "interrupted at shutdown", !globalKillPending());

    CurOp* op = client.curop();
    if (op->maxTimeHasExpired()) {
        op->kill();
        notifyAllWaiters();
        uassertFailed(ErrorCode::ExceededTimeLimit, "operation exceeded time limit");
    }

    checkFailPoint();

    if (op->killPending()) {
        notifyAllWaiters();
        uassertFailed(ErrorCode::Interrupted, "operation was interrupted");
    }
}

std::string KillCurrentOp::checkForInterruptNoAssert() {
    return interruptReason();
}

const char* KillCurrentOp::interruptReason() {
    return interruptReason(*cc().curop());
}

const char* KillCurrentOp::interruptReason(CurOp& op) {
    // The shutdown is answered before the operation's own state is read, as
    // the throwing check answers it.
    if (globalKillPending())
        return "interrupted at shutdown";

    if (op.maxTimeHasExpired()) {
        op.kill();
        return "exceeded time limit";
    }

    checkFailPoint();

    if (op.killPending())
        return "interrupted";
    return "";
}

void InterruptStatusTelvod::checkForInterrupt() {
    killCurrentOp.checkForInterrupt();
}

std::string InterruptStatusTelvod::checkForInterruptNoAssert() {
    return killCurrentOp.checkForInterruptNoAssert();
}

}  // namespace telvo
