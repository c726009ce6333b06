/*
 * Checks how a borrowed connection leaves its scope: by done, by deletion on failure, through the
 * pool's purge, or closed with a log line while healthy. Most of the tests park a fake in the
 * process-wide pool, borrow it back by host text and watch a flag that the fake's destructor sets.
 * The last test repeats the main paths over real sockets, where the server's connection count and
 * the captured log show what happened.
 */
#include "telvo/client/scoped_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/connpool.h"
#include "telvo/client/connpool_test_support.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// A transport-less connection whose failure and socket age the test sets.
class ScopedFake : public client_test::FakeDBClient {
public:
    explicit ScopedFake(bool* deleted) : _deleted(deleted) {}
    // The flag is the only way to see the deletion, as the fake itself is gone by then.
    ~ScopedFake() override {
        *_deleted = true;
    }
    bool isFailed() const override {
        return failed;
    }
    std::uint64_t getSockCreationMicroSec() const override {
        return createdAt;
    }
    // Both fields are public so that a test can change them after the fake was borrowed: it must
    // be healthy and of unknown age when it enters the pool.
    bool failed = false;
    std::uint64_t createdAt = PoolForHost::kUnknownCreationTime;

private:
    bool* const _deleted;
};

// Each test uses a host text of its own in the global pool and clears it.
class ScopedDbConnectionTest : public ::testing::Test {
protected:
    // The pool is emptied while the member flag still exists, because fakes left idle write to it
    // when they are deleted.
    ~ScopedDbConnectionTest() override {
        ScopedDbConnection::clearGlobalPool();
    }
    // A fake waiting idle in the global pool under host.
    ScopedFake* pooled(const std::string& host) {
        // The pool takes ownership on release; the returned pointer is only for comparing and for
        // setting fields.
        auto* f = new ScopedFake(&deleted);
        globalConnectionPool().release(host, f);
        return f;
    }
    bool deleted = false;
};

using client_test::okReply;

TEST_F(ScopedDbConnectionTest, DoneHandsTheConnectionBackOnceAndAccessThenThrows) {
    const std::uint32_t before = AScopedConnection::liveCount.load();
    ScopedFake* f = pooled("scoped-done:1");
    {
        ScopedDbConnection scoped("scoped-done:1");
        EXPECT_EQ(AScopedConnection::liveCount.load(), before + 1);
        EXPECT_TRUE(scoped.ok());
        EXPECT_EQ(scoped.get(), f);
        EXPECT_EQ(&scoped.connection(), f);
        EXPECT_EQ(scoped.getHost(), "scoped-done:1");
        scoped.done();
        // The second done must not release again, or the pool would hold the same pointer twice.
        scoped.done();
        EXPECT_FALSE(scoped.ok());
        EXPECT_EQ(scoped.getHost(), "scoped-done:1");
        struct Case {
            int code;
            std::function<void()> access;
        };
        const Case cases[] = {{13102, [&] { scoped.get(); }},
                              {11004, [&] { scoped.connection(); }},
                              {11004, [&] { scoped.operator->(); }},
                              {11005, [&] { *scoped; }}};
        for (const Case& c : cases) {
            try {
                c.access();
                ADD_FAILURE() << "no error " << c.code;
            } catch (const UserException& e) {
                EXPECT_EQ(e.getCode(), c.code);
                EXPECT_STREQ(e.what(), "connection was returned to the pool already");
            }
        }
    }
    EXPECT_EQ(AScopedConnection::liveCount.load(), before);
    EXPECT_FALSE(deleted);
    // Handed back once: one idle connection, then a new one would be needed.
    DBClientBase* again = globalConnectionPool().get("scoped-done:1");
    EXPECT_EQ(again, f);
    // This get took the fake out of the pool for good, so the test deletes it.
    delete again;
}

TEST_F(ScopedDbConnectionTest, AFailedConnectionOfUnknownAgeIsDeletedAtDestruction) {
    ScopedFake* f = pooled("scoped-unknown:1");
    {
        ScopedDbConnection scoped("scoped-unknown:1");
        f->failed = true;
    }
    EXPECT_TRUE(deleted);
}

TEST_F(ScopedDbConnectionTest, AFailedConnectionOfKnownAgeGoesToThePoolWhichPurges) {
    ScopedFake* f = pooled("scoped-known:1");
    bool otherDeleted = false;
    unittest::LogCapture capture;
    {
        ScopedDbConnection scoped("scoped-known:1");
        // Released while f is on loan, so the pool has one idle connection under this host for the
        // purge to delete.
        globalConnectionPool().release("scoped-known:1", new ScopedFake(&otherDeleted));
        f->failed = true;
        // A creation time other than the unknown mark sends the destructor to done instead of
        // discard.
        f->createdAt = 100;
    }
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(otherDeleted);
    EXPECT_EQ(capture.count("Detected bad connection created at 100 microSec"), 1);
}

TEST_F(ScopedDbConnectionTest, ConstructorFailureLeavesTheLiveCountAlone) {
    const std::uint32_t before = AScopedConnection::liveCount.load();
    // The pool's get throws in the member initializers, after the base constructor has counted up.
    // The language then runs the base destructor, which counts down again.
    EXPECT_THROW(ScopedDbConnection("a:1,b:1,c:1,d:1"), UserException);
    EXPECT_EQ(AScopedConnection::liveCount.load(), before);
}

TEST_F(ScopedDbConnectionTest, AgainstTheLoopbackServer) {
    // Attached before the server's threads log, detached after they end.
    unittest::LogCapture capture;
    LoopbackTestServer server(okReply);
    ASSERT_TRUE(server.listening());
    const std::string host = server.hostText();
    {
        // A healthy connection destroyed while held is closed, not pooled.
        {
            ScopedDbConnection scoped(host, 2.5);
            EXPECT_EQ(scoped->getSoTimeout(), 2.5);
            BSONObj info;
            EXPECT_TRUE(scoped->runCommand("admin", fromjson("{ping: 1}"), info));
        }
        EXPECT_EQ(capture.count("scoped connection to " + host + " not being returned to the pool"), 1);
        // The server notices the close on its own threads, so the test waits instead of checking
        // at once.
        EXPECT_TRUE(server.waitForNoOpenConnections());
    }
    {
        // A failed connection of known age purges the idle ones of its key.
        ScopedDbConnection idle(host);
        ScopedDbConnection failing(host);
        idle.done();
        // The three are the closed connection from the block above, idle and failing.
        ASSERT_TRUE(server.waitForConnections(3));
        ASSERT_TRUE(client_test::failThroughServerClose(server, *failing));
    }
    // The one purged connection is the one idle.done gave back; failing was on loan and is not
    // counted.
    EXPECT_EQ(capture.count("clearing pool for " + host + " of 1 connections"), 1);
    ScopedDbConnection fresh(ConnectionString(server.hostAndPort()));
    EXPECT_EQ(fresh.getHost(), host);
    BSONObj info;
    EXPECT_TRUE(fresh->runCommand("admin", fromjson("{ping: 1}"), info));
    // The purge left nothing to reuse, so fresh had to open a fourth connection.
    EXPECT_EQ(server.connectionsAccepted(), 4);
    fresh.done();
}

}  // namespace
}  // namespace telvo
