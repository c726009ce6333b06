/*
 * Tests IndexBuilder against a real test database: naming, building in a caller's context,
 * clean-up after run, restarting, and halting. Builders are made on the stack and called directly,
 * which is allowed because only go makes them delete themselves. Tests that need other clients
 * start threads that register a client, and detach it before they end.
 */
#include "telvo/db/catalog/index_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/operation/curop.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// Supplies spec documents, a way to run a builder on a fresh thread, and an index lookup under a
// read lock.
class IndexBuilderTest : public unittest::DatabaseTest {
protected:
    // For ns "test.c" and field "a" this gives the key {a: 1} and the name "a_1". The fields of
    // extra are appended last, so a test can add an option without building the whole spec.
    static BSONObj spec(const std::string& ns, const char* field, const BSONObj& extra = BSONObj()) {
        BSONObjBuilder key;
        key.append(field, 1);
        BSONObjBuilder b;
        b.append("ns", ns);
        b.append("key", key.obj());
        b.append("name", std::string(field) + "_1");
        BSONObjIterator more(extra);
        while (more.hasMore())
            b.append(more.next());
        return b.obj();
    }

    // What run leaves behind on its own thread: whether its client record is
    // still registered and whether the thread still holds a lock.
    struct AfterRun {
        // The defaults for the client and the lock are the failing answers, so a probe that was
        // never filled in cannot pass as a good result.
        bool threw = false;
        bool clientRegistered = true;
        int locked = -1;
    };

    // run registers a client for its thread and shuts it down again, so it gets a thread of its
    // own and leaves the test's client alone. The join makes after complete before it is returned.
    static AfterRun runOnThread(IndexBuilder& builder) {
        AfterRun after;
        std::thread([&] {
            // An exception leaving a thread's function would end the process, so it is recorded
            // for the test to compare.
            try {
                builder.run();
            } catch (const DBException&) {
                after.threw = true;
            }
            {
                // The set of clients is shared between threads and is read only under the registry
                // lock, which the inner block gives up straight away.
                Client::LockedRegistry registry;
                after.clientRegistered = Client::clients.count(&cc()) != 0;
            }
            after.locked = Lock::isLocked();
            // Comes last because the probes above still need this thread's client and lock state.
            Client::detachThread(std::string());
        }).join();
        return after;
    }

    bool hasIndex(const std::string& ns, const std::string& name) {
        Client::ReadContext ctx(ns);
        Collection* collection = ctx.ctx().db()->getCollection(ns);
        return collection && collection->getIndexCatalog()->findIndexByName(name) != nullptr;
    }
};

// The counter belongs to the process, and other tests may have made builders before, so the
// numbers are compared relative to the first: n, n + 1, n + 2.
TEST_F(IndexBuilderTest, BuildersAreNumberedInTheOrderTheyAreMade) {
    const IndexBuilder first(spec("test.c", "a"));
    const IndexBuilder second(spec("test.c", "a"));
    const IndexBuilder third(spec("test.c", "a"));
    const std::string prefix = "repl index builder ";
    // Fatal on failure, since stoul below would otherwise be given text that is not a number.
    ASSERT_EQ(first.name().rfind(prefix, 0), 0u);
    const unsigned long n = std::stoul(first.name().substr(prefix.size()));
    EXPECT_EQ(second.name(), prefix + std::to_string(n + 1));
    EXPECT_EQ(third.name(), prefix + std::to_string(n + 2));
}

// Both builds run under one write context. The first creates "test.fresh" along with its index;
// the second finds the index there and must still report OK.
TEST_F(IndexBuilderTest, BuildInContextCreatesTheCollectionAndTakesAnExistingIndexAsBuilt) {
    IndexBuilder builder(spec("test.fresh", "a"));
    Client::WriteContext ctx("test.system.indexes");
    ASSERT_TRUE(builder.buildInContext(ctx.ctx()).isOK());
    ASSERT_NE(ctx.ctx().db()->getCollection("test.fresh"), nullptr);
    EXPECT_NE(ctx.ctx().db()->getCollection("test.fresh")->getIndexCatalog()->findIndexByName("a_1"), nullptr);
    EXPECT_TRUE(builder.buildInContext(ctx.ctx()).isOK());
}

// Covers the ways out of run: success, an error status, an exception inside the write context, and
// one before the context is opened.
TEST_F(IndexBuilderTest, RunLeavesTheContextAndShutsItsClientDownOnEveryWayOut) {
    // A version that is a string makes the build throw instead of returning a status.
    BSONObjBuilder badVersion;
    badVersion.append("v", "one");
    BSONObjBuilder unknownKey;
    unknownKey.append("a", "nosuchtype");
    BSONObjBuilder unknownType;
    unknownType.append("ns", "test.c");
    unknownType.append("key", unknownKey.obj());
    unknownType.append("name", "a_nosuchtype");
    BSONObjBuilder noNs;
    // The numeric ns fails when run reads it as a string, before any lock is taken.
    noNs.append("ns", 5);
    noNs.append("key", spec("x", "a").getObjectField("key"));
    struct Case {
        const char* what;
        BSONObj spec;
        bool throws;
        bool builds;
    };
    // The throwing spec uses field b because the first case has already built a_1 in the same
    // collection.
    const Case cases[] = {
        {"a build", spec("test.c", "a"), false, true},
        {"a refused spec", unknownType.obj(), false, false},
        {"a spec the build throws on, inside the context", spec("test.c", "b", badVersion.obj()), true, false},
        {"a spec without a string ns", noNs.obj(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unittest::LogCapture logs;
        IndexBuilder builder(c.spec);
        const AfterRun after = runOnThread(builder);
        // Checked for every case: whatever the outcome, the client must be gone from the registry
        // and no lock held.
        EXPECT_EQ(after.threw, c.throws);
        EXPECT_FALSE(after.clientRegistered);
        EXPECT_EQ(after.locked, 0);
        if (c.builds) {
            EXPECT_TRUE(hasIndex("test.c", "a_1"));
        } else if (!c.throws) {
            // Only a returned error is logged by run; an exception passes it by, so the throwing
            // cases have no log line to look for.
            EXPECT_EQ(logs.count("IndexBuilder could not build index: "), 1);
        }
    }
}

// The line with the count is logged even for an empty list.
TEST_F(IndexBuilderTest, RestartingNoBuildsStartsNothing) {
    unittest::LogCapture logs;
    IndexBuilder::restartIndexBuilds({});
    EXPECT_EQ(logs.count("restarting 0 index build(s)"), 1);
}

// Makes the calling thread's operation look like an index build of spec, as
// the catalog's interruptible index creation records it.
void recordIndexBuild(const BSONObj& spec) {
    // findMatchingBuild considers active operations only, so without ensureStarted this one would
    // be passed over. The namespace and the spec set here are what the criteria are matched
    // against.
    CurOp& curop = *cc().curop();
    curop.resetWithRemote(HostAndPort(), dbInsert);
    curop.setQuery("halt.system.indexes", spec);
    curop.ensureStarted();
}

// Two threads pose as builds and wait while the main thread, posing as a third, halts them. Each
// then reports whether it was marked killed.
TEST_F(IndexBuilderTest, KillMatchingHaltsEachOtherBuildOnceAndNeverTheCallersOwn) {
    const BSONObj criteria = DOC("ns" << "halt.system.indexes" << "insert.ns" << "halt.c");
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool release = false;
    // The elements of a vector<bool> share storage, so two threads writing different elements
    // would race. Each build writes its own while holding m.
    std::vector<bool> killed(2, false);
    std::vector<std::thread> builds;
    for (int i = 0; i < 2; ++i) {
        builds.emplace_back([&, i] {
            Client::initThread("build");
            recordIndexBuild(spec("halt.c", i == 0 ? "a" : "b"));
            std::unique_lock<std::mutex> lk(m);
            ++ready;
            cv.notify_all();
            // The client must stay registered and its operation active until the main thread has
            // finished halting.
            cv.wait(lk, [&] { return release; });
            killed[i] = cc().curop()->killPending();
            lk.unlock();
            cc().shutdown();
            Client::detachThread(std::string());
        });
    }
    {
        std::unique_lock<std::mutex> lk(m);
        // Halting before both operations are recorded could miss one.
        cv.wait(lk, [&] { return ready == 2; });
    }

    // Without a write lock the caller is refused.
    EXPECT_THROW(IndexBuilder::killMatchingIndexBuilds(criteria), AssertionException);

    // The caller's own operation now matches the criteria too, so nothing but the check for the
    // caller's client spares it.
    recordIndexBuild(spec("halt.c", "c"));
    unittest::LogCapture logs;
    std::vector<BSONObj> halted;
    {
        Lock::GlobalWrite lk;
        halted = IndexBuilder::killMatchingIndexBuilds(criteria);
        // Nothing is left to halt.
        EXPECT_TRUE(IndexBuilder::killMatchingIndexBuilds(criteria).empty());
    }
    {
        std::lock_guard<std::mutex> lk(m);
        // Set under the mutex so that a build between testing the condition and going to sleep
        // cannot miss the notification.
        release = true;
        cv.notify_all();
    }
    for (std::thread& t : builds)
        t.join();

    ASSERT_EQ(halted.size(), 2u);
    std::vector<std::string> names;
    for (const BSONObj& s : halted)
        names.push_back(s.getField("name").str());
    // The order of the registry is not fixed by this test, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a_1", "b_1"}));
    EXPECT_EQ(killed, (std::vector<bool>{true, true}));
    EXPECT_FALSE(cc().curop()->killPending());
    EXPECT_EQ(logs.count("halting index build: "), 2);
    EXPECT_EQ(logs.count("halted 2 index build(s)"), 1);
    // Two lines for the builds and one total. The repeated call, which found nothing, must have
    // logged nothing.
    EXPECT_EQ(static_cast<int>(logs.lines().size()), 3);
}

}  // namespace
}  // namespace telvo
