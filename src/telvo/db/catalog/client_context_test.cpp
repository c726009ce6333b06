#include "telvo/db/catalog/client_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/foundation/timer.h"
#include "telvo/platform/clock.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using unittest::thrownException;

class ClientContextTest : public unittest::DatabaseTest {};

TEST_F(ClientContextTest, NestedContextsRestoreTheOuterOne) {
    Lock::GlobalWrite lk;
    Client::Context outer("ctxdb.a");
    EXPECT_EQ(cc().getContext(), &outer);
    {
        Client::Context inner("ctxdb.b");
        EXPECT_STREQ(cc().getContext()->ns(), "ctxdb.b");
        EXPECT_EQ(cc().curop()->getNS(), "ctxdb.b");
    }
    EXPECT_EQ(cc().getContext(), &outer);
    // The operation record keeps the namespace it last entered.
    EXPECT_EQ(cc().curop()->getNS(), "ctxdb.b");
}

TEST_F(ClientContextTest, UncheckedFormWithoutDatabaseLeavesTheOperationAlone) {
    cc().curop()->setNS("before.x");
    {
        const std::string ns = "nodb.c";
        Client::Context ctx(ns, static_cast<Database*>(nullptr));
        EXPECT_EQ(cc().getContext(), &ctx);
        EXPECT_EQ(ctx.db(), nullptr);
        EXPECT_EQ(cc().curop()->getNS(), "before.x");
    }
    EXPECT_EQ(cc().getContext(), nullptr);
}

// The microseconds the last finished context reported.
long long reportedMicros = -1;
void recordReportedMicros(StringData, int, int, long long micros, bool) {
    reportedMicros = micros;
}

// A context opened inside a timed hold runs from the hold's start, and the
// reading that ends it ends the hold: the two report one figure. So for
// both forms that take the hold, the unchecked and the normal one.
TEST_F(ClientContextTest, AContextInsideATimedHoldSharesItsReadings) {
    struct RecorderScope {
        const FinishedOperationRecorder earlier = setFinishedOperationRecorder(&recordReportedMicros);
        ~RecorderScope() {
            setFinishedOperationRecorder(earlier);
        }
    } recorder;
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "normal form" : "unchecked form");
        LockStat& global = globalLock().stats();
        const long long heldBefore = global.timeLockedMicros('W');
        reportedMicros = -1;
        {
            Lock::GlobalWrite lk;
            std::uint64_t start = 0;
            ASSERT_TRUE(lk.holdTimerStart(&start));
            const auto heldFor = [start](long long micros) {
                return unittest::waitUntil(
                    [start, micros] { return cycleCounterMicros(start, platform::readCycleCounter()) >= micros; });
            };
            // A millisecond of the hold passes before the context opens, and
            // one more inside it.
            ASSERT_TRUE(heldFor(1000));
            const std::string ns = "timed.c";
            std::optional<Client::Context> ctx;
            if (checked)
                ctx.emplace(ns, storageGlobalParams.dbpath, false, lk);
            else
                ctx.emplace(ns, static_cast<Database*>(nullptr), lk);
            EXPECT_EQ(ctx->db() != nullptr, checked);
            ASSERT_TRUE(heldFor(2000));
        }
        EXPECT_GE(reportedMicros, 2000);
        EXPECT_EQ(global.timeLockedMicros('W') - heldBefore, reportedMicros);
    }
}

TEST_F(ClientContextTest, ContextWithoutALockIsRefusedAndNotEntered) {
    appendDocuments("nolock.c", {});
    const auto thrown = thrownException([] { Client::Context ctx("nolock.c"); });
    ASSERT_TRUE(thrown);
    // Without a lock the holder refuses the lookup itself.
    EXPECT_NE(thrown->code, 0);
    EXPECT_EQ(cc().getContext(), nullptr);
}

TEST_F(ClientContextTest, ReadContextOpensADatabaseAndKeepsOnlyTheReadLock) {
    appendDocuments("readctx.c", {});
    closeAll();
    Client::ReadContext ctx("readctx.c");
    ASSERT_NE(ctx.ctx().db(), nullptr);
    EXPECT_EQ(ctx.ctx().db()->name(), "readctx");
    EXPECT_FALSE(Lock::isW());
    EXPECT_FALSE(Lock::isWriteLocked("readctx.c"));
    EXPECT_TRUE(Lock::atLeastReadLocked("readctx.c"));
}

TEST_F(ClientContextTest, WriteContextHoldsTheDatabaseWriteLock) {
    Client::WriteContext ctx("writectx.c");
    EXPECT_TRUE(Lock::isWriteLocked("writectx.c"));
    EXPECT_EQ(cc().getContext(), &ctx.ctx());
    EXPECT_TRUE(ctx.ctx().justCreated());
}

TEST_F(ClientContextTest, InDBMatchesTheDatabaseAndItsNamespaces) {
    Lock::GlobalWrite lk;
    Client::Context ctx("indb.c");
    EXPECT_TRUE(ctx.inDB("indb", storageGlobalParams.dbpath));
    EXPECT_FALSE(ctx.inDB("ind", storageGlobalParams.dbpath));
    EXPECT_FALSE(ctx.inDB("indb", "/elsewhere"));
}

// The unchecked form names the caller's namespace, which outlives it, and
// takes no temporary; the other forms keep a copy of the text they were
// given, and a forgotten context names the empty namespace.
static_assert(!std::is_constructible_v<Client::Context, std::string&&, Database*>);
static_assert(!std::is_constructible_v<Client::Context, const char*, Database*>);

TEST_F(ClientContextTest, OnlyTheUncheckedFormNamesTheCallersNamespace) {
    Lock::GlobalWrite lk;
    const std::string unchecked = "ctxname.unchecked.with.a.long.name";
    Client::Context named(unchecked, static_cast<Database*>(nullptr));
    EXPECT_EQ(named.ns(), unchecked.c_str());
    std::string given = "ctxname.checked.with.a.long.name";
    Client::Context copied(given);
    EXPECT_NE(copied.ns(), given.c_str());
    given.assign(given.size(), '#');
    EXPECT_STREQ(copied.ns(), "ctxname.checked.with.a.long.name");
    copied._clear();
    EXPECT_STREQ(copied.ns(), "");
    named._clear();
    EXPECT_STREQ(named.ns(), "");
    EXPECT_EQ(unchecked, "ctxname.unchecked.with.a.long.name");
}

// A context made for another data path keeps that path, though the string
// it was given is gone; one made for the global path names it.
TEST_F(ClientContextTest, AContextKeepsThePathItWasMadeFor) {
    unittest::TempDir other("ctxpath");
    const std::string otherPath = other.path().string();
    {
        Lock::GlobalWrite lk;
        Client::Context here("ctxpath.c");
        Client::Context there("ctxpath.c", other.path().string());
        EXPECT_EQ(here.path(), storageGlobalParams.dbpath);
        EXPECT_EQ(there.path(), otherPath);
        EXPECT_TRUE(there.inDB("ctxpath", otherPath));
        EXPECT_FALSE(there.inDB("ctxpath", storageGlobalParams.dbpath));
        EXPECT_TRUE(here.inDB("ctxpath", storageGlobalParams.dbpath));
        EXPECT_NE(here.db(), there.db());
    }
    Lock::GlobalWrite lk;
    BSONObjBuilder result;
    globalDatabaseHolder().closeAll(otherPath, result, true);
}

}  // namespace
}  // namespace telvo
