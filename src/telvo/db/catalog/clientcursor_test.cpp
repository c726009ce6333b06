#include "telvo/db/catalog/clientcursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "telvo/db/catalog/cursor_test_fixture.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::ClientScope;

class StaticYieldTest : public ::testing::Test {
protected:
    void TearDown() override {
        killCurrentOp.reset();
    }

    ClientScope _client{"yieldtest"};
};

TEST_F(StaticYieldTest, AWaitingReaderGetsTheLockDuringTheYield) {
    // Declared before the lock, so that on a failure the lock goes first and
    // the reader can finish instead of blocking the test's end.
    std::optional<unittest::HoldingThread> reader;
    Lock::GlobalWrite lk;
    reader.emplace([] { return std::make_shared<Lock::GlobalRead>(); });
    // A queued reader is what makes the suggested pause positive.
    ASSERT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));

    const int yieldsBefore = cc().curop()->numYields();
    // The reader takes the lock while it is released and holds it, so a
    // yield during which the reader got in can only end once the reader
    // lets go. A woken reader may still miss a short pause; the operation
    // then has the lock again and yields once more, as a long operation
    // does.
    std::atomic<bool> readerGotIn{false};
    unittest::ClientThread releaser([&] {
        EXPECT_TRUE(reader->granted());
        readerGotIn = true;
        reader->release();
    });
    int yields = 0;
    const auto giveUp = std::chrono::steady_clock::now() + unittest::kBoundedWait;
    while (!readerGotIn && std::chrono::steady_clock::now() < giveUp) {
        ClientCursor::staticYield(-1, "test.c", nullptr);
        ++yields;
        EXPECT_TRUE(Lock::isW());
    }
    EXPECT_TRUE(readerGotIn);
    EXPECT_TRUE(releaser.finishes());
    EXPECT_EQ(cc().curop()->numYields(), yieldsBefore + yields);
}

TEST_F(StaticYieldTest, AKilledOperationThrowsBeforeReleasingItsLock) {
    Lock::GlobalWrite lk;
    killCurrentOp.killAll();
    const auto thrown = unittest::thrownException([] { ClientCursor::staticYield(0, "test.c", nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 11600);
    EXPECT_TRUE(Lock::isW());
    EXPECT_EQ(cc().curop()->numYields(), 0);
}

TEST_F(StaticYieldTest, ANestedLockIsKeptAndTheYieldGoesOn) {
    Lock::DBWrite outer("test.c");
    Lock::DBWrite inner("test");
    ASSERT_TRUE(Lock::isNested());
    ClientCursor::staticYield(0, "test.c", nullptr);
    EXPECT_TRUE(Lock::isWriteLocked("test.c"));
    EXPECT_EQ(cc().curop()->numYields(), 0);
    const auto thrown = unittest::thrownException([] { TempReleaseLock release; });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 10298);
}

using PinTest = unittest::CursorTest;

TEST_F(PinTest, ASecondPinIsRefusedAndTheCountersStayBalanced) {
    ClientCursor* cursor = openCursor();
    Lock::DBRead lk(kNs);
    const long long pinnedBefore = cursorStatsOpenPinned.load();
    {
        ClientCursorPin pin(collection(), cursor->cursorid());
        EXPECT_EQ(pin.c(), cursor);
        EXPECT_EQ(cursor->pinValue(), ClientCursor::kPinnedValue);
        EXPECT_EQ(cursorStatsOpenPinned.load(), pinnedBefore + 1);
        const auto thrown =
            unittest::thrownException([&] { ClientCursorPin second(collection(), cursor->cursorid()); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 12051);
        EXPECT_EQ(cursorStatsOpenPinned.load(), pinnedBefore + 1);
        EXPECT_EQ(pin.c(), cursor);
    }
    EXPECT_EQ(cursor->pinValue(), 0u);
    EXPECT_EQ(cursorStatsOpenPinned.load(), pinnedBefore);
    ClientCursorPin unknown(collection(), cursor->cursorid() ^ 1);
    EXPECT_EQ(unknown.c(), nullptr);
    delete cursor;
}

TEST_F(PinTest, ANoTimeoutCursorCountsUntilItsPinDeletesIt) {
    const long long openBefore = cursorStatsOpen.load();
    const long long noTimeoutBefore = cursorStatsOpenNoTimeout.load();
    ClientCursor* cursor = openCursor(ClientCursor::kQueryOptionNoCursorTimeout);
    EXPECT_EQ(cursor->pinValue(), 1u);
    EXPECT_EQ(cursorStatsOpen.load(), openBefore + 1);
    EXPECT_EQ(cursorStatsOpenNoTimeout.load(), noTimeoutBefore + 1);
    Lock::DBRead lk(kNs);
    const CursorId id = cursor->cursorid();
    ClientCursorPin pin(collection(), id);
    EXPECT_EQ(cursor->pinValue(), ClientCursor::kPinnedValue + 1);
    pin.deleteUnderlying();
    EXPECT_EQ(pin.c(), nullptr);
    EXPECT_EQ(collection()->cursorCache()->find(id), nullptr);
    EXPECT_EQ(cursorStatsOpen.load(), openBefore);
    EXPECT_EQ(cursorStatsOpenNoTimeout.load(), noTimeoutBefore);
}

TEST_F(PinTest, OpeningACursorNeedsTheReadLock) {
    Collection* c = nullptr;
    {
        Lock::DBRead lk(kNs);
        c = collection();
    }
    const auto thrown = unittest::thrownException([&] { ClientCursor cursor(c); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16104);
}

}  // namespace
}  // namespace telvo
