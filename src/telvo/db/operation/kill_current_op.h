// KillCurrentOp: the one process-wide service (killCurrentOp) through which
// other threads ask an operation to stop, by operation number or all at once
// at shutdown, and through which every long loop asks whether it must stop
// now. Operations are never stopped from outside: a kill marks the
// operation's records and interrupts its scripts, and the operation notices
// at its next check. The check also enforces the operation's time limit and
// carries the test fail point "checkForInterruptFail".
//
// Thread-safety: kill and blockingKill run on the requesting thread under
// Client::clientsMutex; the checks run on the operation's own thread and take
// no lock in the common case. Lock order: clientsMutex before the object's
// mutex. The object is created before the entry point and never destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "telvo/db/operation/interrupt_status.h"

namespace telvo {

class CurOp;
class FailPoint;

// KillOpScriptHooks: how a kill stops the scripts that run for operations.
// The script engine's area registers them once at start-up, from a static
// object; they live to the end of the process. Without them a kill stops no
// scripts. Called from the killing thread.
class KillOpScriptHooks {
public:
    // Stops the scripts that run for the operation with that number.
    virtual void interrupt(unsigned opId) = 0;
    // Stops every running script.
    virtual void interruptAll() = 0;

protected:
    ~KillOpScriptHooks() = default;
};

// Installs hooks (null: none) and returns the ones they replace. Safe from
// any thread, with RegisteredHook's contract: the replaced hooks stay valid
// while a killing thread may still be calling them.
KillOpScriptHooks* setKillOpScriptHooks(KillOpScriptHooks* hooks);

class KillCurrentOp {
public:
    KillCurrentOp() = default;
    KillCurrentOp(const KillCurrentOp&) = delete;
    KillCurrentOp& operator=(const KillCurrentOp&) = delete;

    // Marks the operation and every record of its client's stack; true when
    // found.
    bool kill(unsigned opId);
    // The same, then waits until the killed thread confirms: its operation
    // threw the interrupt, ended or started anew. No time-out.
    void blockingKill(unsigned opId);

    // Every later check throws 11600 "interrupted at shutdown" until reset.
    void killAll();
    void reset();
    bool globalKillPending() const {
        return _globalKill.load(std::memory_order_relaxed);
    }

    // Confirms the kills of the calling thread's operation and wakes the
    // blocking kills.
    void notifyAllWaiters();

    // Throws when the calling thread's operation must stop: 11600
    // "interrupted at shutdown", 50 "operation exceeded time limit" (the
    // operation is then marked killed) or 11601 "operation was interrupted".
    // With heedMutex, a thread that holds a write lock and has written in
    // this pass is never interrupted. Failed assertion "c" on a thread
    // without a client.
    void checkForInterrupt(bool heedMutex = true);
    // The same checks, without the write exception and without notifying:
    // "interrupted at shutdown", "exceeded time limit", "interrupted" or "".
    std::string checkForInterruptNoAssert();
    // checkForInterruptNoAssert's answer as a constant text, valid for the
    // life of the process: what a check made many times a second (every
    // crossing into a script) reads without making a string.
    const char* interruptReason();
    // The same for op, the current operation of the calling thread's client,
    // for a caller that has looked it up already.
    const char* interruptReason(CurOp& op);

private:
    // Marks operation opId under clientsMutex; the flag, when given, is the
    // blocking killer's confirmation.
    bool killImpl(unsigned opId, bool* pNotifyFlag);
    // Applies "checkForInterruptFail" to the calling thread's operation.
    void checkFailPoint();

    std::atomic<bool> _globalKill{false};
    std::condition_variable _condvar;
    std::mutex _mutex;  // guards the confirmations and the kill-waiter lists
    // The blocking kills between marking their operation and their
    // confirmation; changed under _mutex, before the mark and after the
    // wait. Every record's end and every new operation notify: while it is 0
    // no record carries a confirmation flag and nobody waits, so the
    // notification has nothing to do and takes no mutex.
    std::atomic<int> _blockingKills{0};
};

extern KillCurrentOp& killCurrentOp;

// The interruption checks of the server, for code handed an InterruptStatus.
class InterruptStatusTelvod : public InterruptStatus {
public:
    static InterruptStatusTelvod status;

    void checkForInterrupt() override;
    std::string checkForInterruptNoAssert() override;
};

// Data: {conn: <connection number>, allowNested: <bool>, chance: <0..1>}.
extern FailPoint checkForInterruptFail;

}  // namespace telvo
