#include "telvo/db/catalog/client_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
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

// What a reader sees of the thread's record: its listing but for the
// operation number, given as its advance since before, and the figures of
// time, with the profiling level and the statistics the listing leaves out.
std::string shownRecord(unsigned before) {
    CurOp& op = *cc().curop();
    const BSONObj listed = op.info();
    BSONObjBuilder shown;
    for (BSONObjIterator it(listed); it.hasMore();) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        if (name != "opid" && name != "secs_running" && name != "lockStats")
            shown.append(e);
    }
    shown.append("advance", static_cast<long long>(op.opNum() - before));
    shown.append("profile", op.getProfileLevel());
    shown.append("nscanned", op.debug().nscanned);
    shown.append("planSummary", op.debug().planSummary);
    shown.append("yields", op.numYields());
    shown.append("command", op.isCommand());
    return shown.obj().toString();
}

// A new operation's context leaves the record as the normal form followed
// by a reset leaves it, whatever the record held before, on a database that
// profiles or not; a context refused by its checks resets nothing on either
// road; relocking it enters the record as the other forms do.
TEST_F(ClientContextTest, ANewOperationsContextLeavesTheRecordAsAnOpeningAndAResetDo) {
    {
        Lock::GlobalWrite lk;
        Client::Context profiled("newopprof.c");
        std::string errmsg;
        ASSERT_TRUE(profiled.db()->setProfilingLevel(2, errmsg)) << errmsg;
        Client::Context plain("newop.c");
    }
    struct Case {
        const char* name;
        const char* ns;
        bool locked;
        std::function<void(CurOp&)> before;
    };
    const auto busy = [](const char* ns) {
        return [ns](CurOp& op) {
            op.reset();
            op.setQuery(ns, fromjson("{k: 7}"));
            op.setMessage("working");
            op.ensureStarted();
            op.raiseProfileLevel(1);
            op.debug().nscanned = 5;
            op.setPlanSummary("IXSCAN { k: 1 }");
            op.yielded();
            op.markCommand();
        };
    };
    const std::vector<Case> cases = {
        {"a fresh record", "newop.c", true, [](CurOp& op) { op.reset(); }},
        {"a busy record on another namespace", "newop.c", true, busy("other.x")},
        {"a busy record on the same namespace", "newop.c", true, busy("newop.c")},
        {"a database that profiles", "newopprof.c", true, busy("newop.c")},
        {"no lock", "newop.c", false, busy("other.x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown[2];
        for (const bool newOperation : {false, true}) {
            c.before(*cc().curop());
            const unsigned before = cc().curop()->opNum();
            std::optional<Lock::GlobalWrite> lk;
            if (c.locked)
                lk.emplace();
            const std::string ns = c.ns;
            const auto open = [&] {
                if (newOperation) {
                    Client::Context ctx(ns, Client::Context::NewOperation{});
                    EXPECT_EQ(cc().getContext(), &ctx);
                    shown[1] = shownRecord(before);
                } else {
                    Client::Context ctx(ns);
                    cc().curop()->reset();
                    shown[0] = shownRecord(before);
                }
            };
            const auto thrown = thrownException(open);
            EXPECT_EQ(thrown.has_value(), !c.locked);
            if (thrown)
                shown[newOperation ? 1 : 0] = shownRecord(before);
            EXPECT_EQ(cc().getContext(), nullptr);
        }
        EXPECT_EQ(shown[1], shown[0]);
    }

    Lock::GlobalWrite lk;
    Client::Context ctx("newopprof.c", Client::Context::NewOperation{});
    const unsigned opened = cc().curop()->opNum();
    EXPECT_EQ(cc().curop()->getNS(), "");
    ctx.unlocked();
    ctx.relocked();
    EXPECT_EQ(cc().curop()->getNS(), "newopprof.c");
    EXPECT_EQ(cc().curop()->getProfileLevel(), 2);
    EXPECT_EQ(cc().curop()->opNum(), opened);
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
