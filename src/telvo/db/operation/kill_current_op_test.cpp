/*
 * Checks how kills, expired time limits, a shutdown and the checkForInterruptFail fail point show
 * at an operation's next check. Where another thread must do the killing, the operation runs on a
 * worker and gates fix the order: the worker publishes its operation number, the test kills, then
 * the worker checks or ends. The global kill flag, the script hooks and the fail point belong to
 * the whole process, so a test that changes one puts it back before it ends.
 */
#include "telvo/db/operation/kill_current_op.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/net/message.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/fail_point.h"
#include "telvo/unittest/fake_messaging_port.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::ClientScope;
using unittest::ClientThread;
using unittest::Gate;
using unittest::thrownException;

// The code checkForInterrupt throws on the calling thread, 0 for none.
int interruptCode(bool heedMutex = true) {
    auto thrown = thrownException([&] { killCurrentOp.checkForInterrupt(heedMutex); });
    return thrown ? thrown->code : 0;
}

// Script hooks that record what they were told; registered for their
// lifetime.
class RecordingScriptHooks final : public KillOpScriptHooks {
public:
    // Installing and restoring are paired: the destructor puts back whatever was registered
    // before, so objects of this class must be destroyed in the reverse order of their creation.
    RecordingScriptHooks() : _previous(setKillOpScriptHooks(this)) {}
    ~RecordingScriptHooks() {
        setKillOpScriptHooks(_previous);
    }
    void interrupt(unsigned opId) override {
        interrupted = opId;
    }
    void interruptAll() override {
        allInterrupted = true;
    }
    // Atomic because the hooks are called on the killing thread, which need not be the thread that
    // reads the result.
    std::atomic<unsigned> interrupted{0};
    std::atomic<bool> allInterrupted{false};

private:
    KillOpScriptHooks* const _previous;
};

TEST(KillCurrentOpTest, UnknownOperationIsNotFound) {
    ClientScope scope;
    // The number lies near the top of the unsigned range, where no record is expected. killImpl
    // then walks every client without a match and marks nothing, so the caller's own check still
    // gives 0.
    EXPECT_FALSE(killCurrentOp.kill(0xfffffff0u));
    EXPECT_EQ(0, interruptCode());
}

// The kill names the nested record only, but killImpl then marks each record from the client's
// current one up through its parents. The outer operation therefore still throws after the nested
// record is gone.
TEST(KillCurrentOpTest, KillingANestedRecordStopsTheWholeStack) {
    RecordingScriptHooks engine;
    std::atomic<unsigned> nestedNum{0};
    Gate nestedOpen;
    Gate killed;
    // -1 tells a check that never ran from one that ran and was not interrupted, which gives 0.
    std::atomic<int> nestedCode{-1};
    std::atomic<int> outerCode{-1};
    {
        ClientThread worker([&] {
            cc().curop()->reset();
            {
                CurOp nested(&cc(), cc().curop());
                nestedNum = nested.opNum();
                nestedOpen.open();
                // Waiting inside the scope keeps the nested record on the client's stack while
                // kill searches for its number; if it had already ended, kill would return false.
                killed.wait();
                nestedCode = interruptCode();
            }
            outerCode = interruptCode();
        });
        ASSERT_TRUE(nestedOpen.wait());
        ClientScope scope;
        EXPECT_TRUE(killCurrentOp.kill(nestedNum));
        // The scripts are told the number that was asked for, here the nested one, and not the
        // number of the outer record marked along with it.
        EXPECT_EQ(nestedNum.load(), engine.interrupted.load());
        killed.open();
        ASSERT_TRUE(worker.finishes());
    }
    EXPECT_EQ(11601, nestedCode.load());
    EXPECT_EQ(11601, outerCode.load());
}

TEST(KillCurrentOpTest, KillPendingUntilTheNextOperation) {
    ClientScope scope;
    CurOp& op = *cc().curop();
    op.reset();
    ASSERT_TRUE(killCurrentOp.kill(op.opNum()));
    EXPECT_TRUE(op.killPendingStrict());
    auto thrown = thrownException([] { killCurrentOp.checkForInterrupt(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(11601, thrown->code);
    EXPECT_EQ("operation was interrupted", thrown->message);
    EXPECT_EQ(11601, interruptCode());  // stays killed
    EXPECT_EQ("interrupted", killCurrentOp.checkForInterruptNoAssert());
    EXPECT_STREQ("interrupted", killCurrentOp.interruptReason());
    // A check reads the mark without clearing it; starting a new operation on the record does.
    op.reset();
    EXPECT_STREQ("", killCurrentOp.interruptReason());
    EXPECT_EQ(0, interruptCode());
}

// The blocking killer must come back however the killed operation ends.
TEST(KillCurrentOpTest, BlockingKillReturnsOnceTheOperationEnds) {
    // The three ways a confirmation can arrive: the check calls notifyAllWaiters before it throws,
    // and a new operation or the end of the record notifies as well.
    enum class Ending { interruptCheck, nextOperation, recordDestroyed };
    for (Ending ending : {Ending::interruptCheck, Ending::nextOperation, Ending::recordDestroyed}) {
        std::atomic<unsigned> opNum{0};
        std::atomic<CurOp*> killed{nullptr};
        Gate running;
        Gate end;
        ClientThread worker([&] {
            cc().curop()->reset();
            auto nested = std::make_unique<CurOp>(&cc(), cc().curop());
            opNum = nested->opNum();
            // A plain pointer to a record the worker owns. It may be followed only until the end
            // gate opens, since one of the endings destroys the record.
            killed = nested.get();
            running.open();
            end.wait();
            switch (ending) {
                case Ending::interruptCheck:
                    interruptCode();
                    break;
                case Ending::nextOperation:
                    nested->reset();
                    break;
                case Ending::recordDestroyed:
                    nested.reset();
                    break;
            }
        });
        ASSERT_TRUE(running.wait());
        std::atomic<bool> returned{false};
        ClientThread killer([&] {
            killCurrentOp.blockingKill(opNum);
            returned = true;
        });
        // The killer marks the operation, then waits for it to end.
        EXPECT_TRUE(unittest::waitUntil([&] { return killed.load()->killPending(); }))
            << static_cast<int>(ending);
        // The mark alone does not release the killer: blockingKill waits for its own flag, which
        // is set when the operation's side notifies, and the worker is still held at the gate.
        EXPECT_TRUE(killer.stillRunning()) << static_cast<int>(ending);
        EXPECT_FALSE(returned.load()) << static_cast<int>(ending);
        end.open();
        EXPECT_TRUE(killer.finishes()) << static_cast<int>(ending);
        EXPECT_TRUE(returned.load());
        ASSERT_TRUE(worker.finishes());
    }
}

TEST(KillCurrentOpTest, BlockingKillOfUnknownOperationReturnsAtOnce) {
    // With no match blockingKill takes its count back and returns before the wait. It runs on a
    // thread of its own so that a hang appears as a failed expectation and does not block the test
    // thread.
    ClientThread killer([] { killCurrentOp.blockingKill(0xfffffff1u); });
    EXPECT_TRUE(killer.finishes());
}

TEST(KillCurrentOpTest, ExpiredTimeLimitFailsWithCode50AndMarksTheOperation) {
    ClientScope scope;
    CurOp& op = *cc().curop();
    op.reset();
    // The limit is 1000 microseconds, or 1 ms, and the sleep below lasts 20 ms, so the check finds
    // it well past.
    op.setMaxTimeMicros(1000);
    op.ensureStarted();
    std::this_thread::sleep_for(20ms);
    auto thrown = thrownException([] { killCurrentOp.checkForInterrupt(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(50, thrown->code);
    EXPECT_EQ("operation exceeded time limit", thrown->message);
    // The check kills the operation before it throws, so the record itself shows the expiry until
    // the next reset.
    EXPECT_TRUE(op.info().getField("killPending").trueValue());
    op.reset();
    EXPECT_FALSE(op.info().hasFieldNamed("killPending"));

    op.setMaxTimeMicros(1000);
    op.ensureStarted();
    std::this_thread::sleep_for(20ms);
    // The answer that does not throw has a shorter text than the exception, but it marks the
    // operation in the same way.
    EXPECT_EQ("exceeded time limit", killCurrentOp.checkForInterruptNoAssert());
    EXPECT_TRUE(op.killPending());
}

TEST(KillCurrentOpTest, KillAllInterruptsEveryCheckUntilReset) {
    RecordingScriptHooks engine;
    ClientScope scope;
    cc().curop()->reset();
    killCurrentOp.killAll();
    // The answers are collected first and compared only after the flag is lowered, because every
    // check in the process would otherwise keep failing with 11600.
    const int code = interruptCode();
    const std::string text = killCurrentOp.checkForInterruptNoAssert();
    const std::string reason = killCurrentOp.interruptReason();
    killCurrentOp.reset();
    EXPECT_EQ(11600, code);
    EXPECT_EQ("interrupted at shutdown", text);
    EXPECT_EQ(text, reason);
    EXPECT_TRUE(engine.allInterrupted.load());
    EXPECT_EQ(0, interruptCode());
}

// The exemption needs heedMutex, a write lock and a write in this pass, all together. The kill
// stays pending throughout: passing heedMutex as false or clearing the written mark brings 11601
// back, and the check that returns a text knows no exemption.
TEST(KillCurrentOpTest, WriterThatHasWrittenIsNotInterrupted) {
    ClientScope scope;
    cc().curop()->reset();
    Lock::DBWrite lk("killtest");
    cc().writeHappened();
    cc().curop()->kill();
    EXPECT_EQ(0, interruptCode(true));
    EXPECT_EQ(11601, interruptCode(false));
    EXPECT_EQ("interrupted", killCurrentOp.checkForInterruptNoAssert());
    cc().clearWrittenThisPass();
    EXPECT_EQ(11601, interruptCode(true));
}

TEST(KillCurrentOpTest, InterruptStatusAsksTheSameChecks) {
    ClientScope scope;
    cc().curop()->reset();
    InterruptStatus& status = InterruptStatusTelvod::status;
    EXPECT_EQ("", status.checkForInterruptNoAssert());
    cc().curop()->kill();
    EXPECT_EQ("interrupted", status.checkForInterruptNoAssert());
    auto thrown = thrownException([&] { status.checkForInterrupt(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(11601, thrown->code);
}

TEST(KillCurrentOpTest, NoClientFailsTheCheck) {
    // No ClientScope is opened here on purpose. The check asks for the thread's client before
    // anything else, so the failure comes ahead of the shutdown flag and the fail point.
    EXPECT_TRUE(unittest::failsVerify([] { killCurrentOp.checkForInterrupt(); }, "c"));
}

using unittest::FakeMessagingPort;

// Whether the fail point set with this data marks an operation of a client
// with that connection number, at top level or nested.
bool failPointMarks(const BSONObj& data, long long connectionId, bool nested) {
    checkForInterruptFail.setMode(FailPoint::alwaysOn, 0, data);
    bool marked = false;
    // A new thread gets a client of its own, whose connection number comes from the port. The join
    // orders the write to marked before the read, so a plain bool is enough.
    std::thread([&] {
        std::unique_ptr<FakeMessagingPort> port;
        // Connection 0 stands for a client without a port.
        if (connectionId)
            port = std::make_unique<FakeMessagingPort>(connectionId);
        Client::initThread("conn", port.get());
        cc().curop()->reset();
        std::unique_ptr<CurOp> inner;
        if (nested)
            inner = std::make_unique<CurOp>(&cc(), cc().curop());
        // One call is enough: the fail point marks the operation, and the test for a pending kill
        // comes right after it in the same check.
        marked = interruptCode() == 11601;
        // The nested record refers to the thread's client, so it must go before the client is
        // detached.
        inner.reset();
        Client::detachThread("");
    }).join();
    checkForInterruptFail.setMode(FailPoint::off);
    return marked;
}

TEST(KillCurrentOpTest, FailPointSelectsByConnectionNestingAndChance) {
    auto data = [](long long conn, double chance, bool allowNested) {
        BSONObjBuilder b;
        b.append("conn", conn);
        b.append("chance", chance);
        // The field is left out when false, so the nested case also covers data that lacks it.
        if (allowNested)
            b.append("allowNested", true);
        return b.obj();
    };
    struct Case {
        BSONObj data;
        long long connectionId;
        bool nested;
        bool expected;
    };
    // Chance 1 gives a threshold of 2^63, which no 64-bit draw exceeds in magnitude, so a matching
    // operation is always marked. Chance 0 gives a threshold of 0, which only a draw of exactly 0
    // would meet.
    const Case cases[] = {
        {data(5, 1, false), 5, false, true},
        {data(5, 1, false), 6, false, false},
        {data(5, 1, false), 0, false, false},
        {data(5, 1, false), 5, true, false},
        {data(5, 1, true), 5, true, true},
        {data(5, 0, false), 5, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, failPointMarks(c.data, c.connectionId, c.nested))
            << c.data.toString() << " conn " << c.connectionId << " nested " << c.nested;
    }
}

// A script's crossing asks for the reason: each such ask is one check of the
// fail point, so that a fail point set for some times fires at that many.
TEST(KillCurrentOpTest, EachReasonAskIsOneCheckOfTheFailPoint) {
    const BSONObj data = BSONObjBuilder().append("conn", 9LL).append("chance", 1.0).obj();
    checkForInterruptFail.setMode(FailPoint::times, 2, data);
    std::vector<std::string> reasons;
    std::thread([&] {
        FakeMessagingPort port(9);
        Client::initThread("conn", &port);
        for (int i = 0; i < 3; ++i) {
            // Clears the mark of the previous round, so that each answer comes from its own check.
            // Without it the third would still be "interrupted".
            cc().curop()->reset();
            reasons.push_back(killCurrentOp.interruptReason());
        }
        Client::detachThread("");
    }).join();
    checkForInterruptFail.setMode(FailPoint::off);
    // Two firings cover the first two asks and leave none for the third. If one ask used up two
    // checks, the second answer would already be empty.
    EXPECT_EQ((std::vector<std::string>{"interrupted", "interrupted", ""}), reasons);
}

}  // namespace
}  // namespace telvo
