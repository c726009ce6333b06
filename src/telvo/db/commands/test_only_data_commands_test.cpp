/*
 * Runs godinsert, captrunc, emptycapped and sleep against a real test database and checks their
 * replies, their error codes and the documents left behind. The commands exist only once
 * enableTestCommands is set and the startup initializers have run, so the first test needs a
 * process where that has not happened. The other tests do their work inside
 * unittest::expectInChild and call startWithTestCommands before anything else. Collections are
 * built with makeCapped and counted through an internal direct client, apart from the command
 * under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/platform/thread.h"

namespace telvo {
namespace {

using unittest::CommandTest;

class TestOnlyDataCommandsTest : public CommandTest {
protected:
    // The flag is set before the initializers run so that they see it when the commands are
    // registered.
    static void startWithTestCommands() {
        enableTestCommands = 1;
        unittest::runStartUpInitializers();
    }

    // A capped collection holding documents {_id: 0} ... {_id: count - 1},
    // inserted in that order.
    static void makeCapped(const std::string& ns, int count) {
        {
            // The block gives the global write lock back once the collection exists, before the
            // client below starts inserting.
            Lock::GlobalWrite lk;
            Client::Context ctx(ns);
            // A full capped collection drops its oldest documents. The size is far more than five
            // {_id: n} documents need, so the counts in the tests start from exactly five.
            const BSONObj options = fromjson("{capped: true, size: 100000}");
            ASSERT_TRUE(ctx.db()->createCollection(ns, true, &options));
        }
        DBDirectClient client(DirectPrivilege::kInternal);
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            client.insert(ns, doc.obj());
        }
    }

    static unsigned long long countOf(const std::string& ns) {
        return DBDirectClient(DirectPrivilege::kInternal).count(ns);
    }

    // Gives 0 for a reply without a "code" field, which is why the table in the captrunc test can
    // use 0 for success.
    static int codeOf(const BSONObj& reply) {
        return reply.getField("code").numberInt();
    }
};

TEST_F(TestOnlyDataCommandsTest, WithoutTheSwitchNoneExists) {
    for (const char* name : {"godinsert", "sleep", "captrunc", "emptycapped"})
        EXPECT_EQ(nullptr, Command::findCommand(name)) << name;
}

TEST_F(TestOnlyDataCommandsTest, GodInsertCreatesTheCollectionAndInserts) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        const BSONObj reply = run("{godinsert: 'fresh', obj: {_id: 1, a: 2}}");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        // run without a database name works on "test", so 'fresh' becomes test.fresh.
        EXPECT_EQ(1u, countOf("test.fresh"));
        // An empty name and a name that is not a string share one code; an obj that is not an
        // object has its own. None of the three inserts anything, as the last count shows.
        EXPECT_EQ(13049, codeOf(run("{godinsert: '', obj: {_id: 2}}")));
        EXPECT_EQ(13049, codeOf(run("{godinsert: 5, obj: {_id: 2}}")));
        EXPECT_EQ(10065, codeOf(run("{godinsert: 'fresh', obj: 5}")));
        // A duplicate _id: the insert's status is the reply's.
        const BSONObj duplicate = run("{godinsert: 'fresh', obj: {_id: 1}}");
        EXPECT_EQ(0.0, duplicate.getField("ok").numberDouble()) << duplicate;
        EXPECT_EQ(1u, countOf("test.fresh"));
    });
}

TEST_F(TestOnlyDataCommandsTest, CapTruncRemovesTheNewestDocuments) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        // Each case starts from ids 0 to 4. With n: 2 the cut falls after id 2, the third newest,
        // so ids 3 and 4 go and three stay; inc: true removes id 2 as well. n: 5 reaches past the
        // oldest document and changes nothing. n: 4 with inc would have to remove id 0 too: the
        // command fails, but only after ids 1 to 4 are gone, hence one left.
        const struct {
            const char* request;
            unsigned long long left;
            int code;  // 0: success
        } cases[] = {
            {"{captrunc: 'c', n: 2}", 3, 0},
            {"{captrunc: 'c', n: 2, inc: true}", 2, 0},
            {"{captrunc: 'c', n: 5}", 5, 13418},
            {"{captrunc: 'c', n: 4, inc: true}", 1, 13415},
        };
        int round = 0;
        for (const auto& c : cases) {
            // A new collection for each round keeps one case's truncation out of the next one's
            // count.
            const std::string coll = "c" + std::to_string(round++);
            makeCapped("test." + coll, 5);
            BSONObj request = fromjson(c.request);
            BSONObjBuilder renamed;
            // The real collection name replaces the placeholder 'c' and stays the first field; n
            // and inc are copied after it unchanged.
            renamed.append("captrunc", coll);
            for (BSONObjIterator it(request); it.hasMore();) {
                const BSONElement e = it.next();
                if (std::string(e.fieldName()) != "captrunc")
                    renamed.append(e);
            }
            const BSONObj reply = run(renamed.obj());
            EXPECT_EQ(c.code, codeOf(reply)) << c.request << " " << reply;
            EXPECT_EQ(c.left, countOf("test." + coll)) << c.request;
        }
        // The oldest stay.
        makeCapped("test.oldest", 5);
        run("{captrunc: 'oldest', n: 3}");
        // n: 3 leaves ids 0 and 1, so the match above 0 is 1. Had the three oldest gone instead,
        // it would be 3.
        EXPECT_EQ(1, DBDirectClient(DirectPrivilege::kInternal)
                         .findOne("test.oldest", fromjson("{_id: {$gt: 0}}"))
                         .getField("_id")
                         .numberInt());
        // An empty name and a collection that does not exist are told apart by their codes.
        EXPECT_EQ(13416, codeOf(run("{captrunc: '', n: 1}")));
        EXPECT_EQ(13417, codeOf(run("{captrunc: 'nothere', n: 1}")));
    });
}

TEST_F(TestOnlyDataCommandsTest, EmptyCappedEmptiesOnlyCappedCollections) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        makeCapped("test.c", 5);
        EXPECT_EQ(1.0, run("{emptycapped: 'c'}").getField("ok").numberDouble());
        EXPECT_EQ(0u, countOf("test.c"));
        DBDirectClient(DirectPrivilege::kInternal).insert("test.plain", fromjson("{_id: 1}"));
        // The refusal must come before any removal: the plain collection still holds its document
        // afterwards.
        EXPECT_EQ(13424, codeOf(run("{emptycapped: 'plain'}")));
        EXPECT_EQ(1u, countOf("test.plain"));
        EXPECT_EQ(13429, codeOf(run("{emptycapped: 'nothere'}")));
        EXPECT_EQ(13428, codeOf(run("{emptycapped: ''}")));
    });
}

// Test mode is no open door: with authorization on, an unauthenticated
// client may run none of them.
TEST_F(TestOnlyDataCommandsTest, WithAuthorizationOnTheyNeedTheInternalClusterAction) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        makeCapped("test.c", 5);
        // Switched on only after the collection is built, so the setup does not depend on the
        // rights under test.
        authorization.manager().setAuthEnabled(true);
        // 13 is the code for a missing authorization.
        EXPECT_EQ(13, codeOf(run("{godinsert: 'fresh', obj: {_id: 1}}")));
        EXPECT_EQ(13, codeOf(run("{sleep: 1, millis: 0}", "admin")));
        EXPECT_EQ(13, codeOf(run("{captrunc: 'c', n: 1}")));
        EXPECT_EQ(13, codeOf(run("{emptycapped: 'c'}")));
        authorization.manager().setAuthEnabled(false);
        // The refused commands left no trace: nothing was inserted, truncated or emptied.
        EXPECT_EQ(0u, countOf("test.fresh"));
        EXPECT_EQ(5u, countOf("test.c"));
    });
}

TEST_F(TestOnlyDataCommandsTest, SleepRefusesDurationsTheSleepCannotTakeAndRunsOnlyOnAdmin) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        // 5000000 seconds are 5000000000 milliseconds, above the limit of 4294967295 (2^32 - 1).
        // 1e300 fits no integer type, so the range has to be checked before any conversion.
        const struct {
            const char* request;
            const char* errmsg;
        } refusals[] = {
            {"{sleep: 1, secs: 5000000}", "sleep takes from 0 to 4294967295 milliseconds"},
            {"{sleep: 1, millis: -1}", "sleep takes from 0 to 4294967295 milliseconds"},
            {"{sleep: 1, secs: 1e300}", "sleep takes from 0 to 4294967295 milliseconds"},
        };
        for (const auto& refusal : refusals) {
            const BSONObj reply = run(refusal.request, "admin");
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << refusal.request;
            EXPECT_EQ(refusal.errmsg, reply.getField("errmsg").str()) << refusal.request;
        }
        // Without a second argument the command goes to "test", where even a valid duration is
        // refused.
        EXPECT_EQ("sleep may only be run against the admin database.",
                  run("{sleep: 1, millis: 0}").getField("errmsg").str());
        EXPECT_EQ(1.0, run("{sleep: 1, millis: 0}", "admin").getField("ok").numberDouble());
    });
}

// Whether, within the limit, some other thread holds the global lock in a
// mode that keeps this thread from taking it for writing (forWriting) or
// for reading.
bool globalLockHeldElsewhere(bool forWriting, std::chrono::seconds limit) {
    // Polls with lock attempts that give up after a limit of 1. The first one to time out proves
    // that another thread holds a conflicting lock. An attempt that succeeds releases the lock at
    // the end of its block, so the other thread can still get it between two polls.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (forWriting) {
                Lock::GlobalWrite attempt(false, 1);
            } else {
                Lock::GlobalRead attempt(1);
            }
        } catch (const DBTryLockTimeoutException&) {
            return true;
        }
    }
    return false;
}

TEST_F(TestOnlyDataCommandsTest, SleepHoldsTheGlobalLockItAsksFor) {
    unittest::expectInChild([&] {
        startWithTestCommands();
        for (const bool writeLock : {true, false}) {
            // Filled by the sleeper thread through the reference capture, so it may be read only
            // after join.
            BSONObj reply;
            const std::string request =
                std::string("{sleep: 1, millis: 1500, w: ") + (writeLock ? "true" : "false") + "}";
            auto sleeper = platform::startThread([&] {
                // The thread needs its own Client before it can use a direct client, and gives it
                // up before it ends.
                Client::initThread("sleeper");
                DBDirectClient client(DirectPrivilege::kInternal);
                client.runCommand("admin", fromjson(request), reply);
                Client::detachThread(std::string());
            });
            // A write lock keeps readers out; a read lock keeps only writers out.
            EXPECT_TRUE(globalLockHeldElsewhere(!writeLock, std::chrono::seconds(10))) << request;
            sleeper.join();
            EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        }
    });
}

}  // namespace
}  // namespace telvo
