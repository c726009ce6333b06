// Benchmark runs end to end: the script functions drive workers that load
// the loopback test server (a child process) over the messaging port, and
// the report's counts are held against the documents the server holds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/scripting/bench_run.h"
#include "telvo/tools/test_server_child_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::TestServer;

// Fixture for the runs that need a plain server. A new fixture is built for each test, so a test's
// collections start out empty and the counts read back come from that test alone.
class BenchRunEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string errmsg;
        // A fatal failure here makes the framework skip the test body, so no test runs over a dead
        // connection.
        ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", server.port()), errmsg)) << errmsg;
    }

    // The native's argument document for a configuration, with this
    // server's host.
    BSONObj configuration(const std::string& fieldsJson) {
        // The text is spliced in as it stands, so it must be bare fields without outer braces:
        // "seconds: 0" gives {'0': {host: '...', seconds: 0}}.
        return fromjson("{'0': {host: '" + server.host() + "', " + fieldsJson + "}}");
    }

    // Declared before the connection, so that it is destroyed after it and the connection never
    // outlives its server.
    TestServer server;
    DBClientConnection connection;
};

TEST_F(BenchRunEndToEndTest, StartedWorkersLoadTheServerUntilFinishedAndTheReportAddsUp) {
    const BSONObj started = BenchRun::benchStart(configuration(R"(parallel: 2, ops: [
        {ns: 'test.bench', op: 'insert', doc: {x: {'#RAND_INT': [0, 100]}, s: {'#RAND_STRING': [8]}}},
        {ns: 'test.bench', op: 'findOne', query: {x: {$gte: 0}}},
        {ns: 'test.bench', op: 'update', writeCmd: true, query: {x: {$lt: 50}}, update: {$set: {low: true}}, multi: true}
    ])"), nullptr);
    const std::string id = started.firstElement().String();
    EXPECT_EQ(24u, id.size());
    // Twenty inserts over two workers mean that one of them made at least ten, and so completed
    // nine passes or more. By then the findOne and the update have run too, and the latency fields
    // expected below have something to average.
    ASSERT_TRUE(unittest::waitUntilPaced([&] { return connection.count("test.bench") >= 20; }));
    // The inner object points into the buffer of the returned temporary document; getOwned copies
    // it before that buffer goes.
    const BSONObj report = BenchRun::benchFinish(started, nullptr).firstElement().Obj().getOwned();
    // Counted after the finish, when no worker inserts any more, so the number is final. It also
    // bounds the other operations: with 20 documents the findOnes and updates together must reach
    // 2 * 20 - 4 = 36, as each of the two workers can lack at most both of them in its last pass.
    const unsigned long long documents = connection.count("test.bench");

    EXPECT_EQ("values per second", report.getField("note").str());
    EXPECT_EQ(NumberLong, report.getField("errCount").type());
    EXPECT_EQ(0, report.getField("errCount").numberLong());
    EXPECT_EQ("error: not implemented", report.getField("trapped").str());
    for (const char* present : {"insertLatencyAverageMicros", "findOneLatencyAverageMicros", "updateLatencyAverageMicros"})
        EXPECT_EQ(NumberDouble, report.getField(present).type()) << present << " " << report;
    for (const char* absent : {"deleteLatencyAverageMicros", "queryLatencyAverageMicros"})
        EXPECT_FALSE(report.hasFieldNamed(absent)) << absent;
    // One insert per document, over the default second.
    EXPECT_EQ(static_cast<double>(documents), report.getField("insert").numberDouble()) << report;
    // Each worker's last pass may stop after its insert.
    EXPECT_LE(2.0 * documents - 4, report.getField("update").numberDouble() + report.getField("query").numberDouble())
        << report;

    std::unique_ptr<DBClientCursor> cursor = connection.query("test.bench", BSONObj());
    while (cursor->more()) {
        const BSONObj doc = cursor->next();
        // The upper bound of #RAND_INT is exclusive: [0, 100] yields 0 to 99.
        const int x = doc.getField("x").Int();
        EXPECT_LE(0, x);
        EXPECT_GT(100, x);
        EXPECT_EQ(8u, doc.getField("s").String().size());
    }
    // The run is gone from the registry.
    const auto again = unittest::thrownException([&] { BenchRun::benchFinish(started, nullptr); });
    ASSERT_TRUE(again);
    EXPECT_EQ(4, again->code);
}

TEST_F(BenchRunEndToEndTest, ASynchronousRunDividesByItsConfiguredSeconds) {
    const BSONObj report = BenchRun::benchRunSync(
        configuration("seconds: 0.0004, ops: [{ns: 'test.sync', op: 'insert', doc: {a: 1}}]"), nullptr)
                               .firstElement()
                               .Obj()
                               .getOwned();
    const unsigned long long documents = connection.count("test.sync");
    EXPECT_EQ(0, report.getField("errCount").numberLong());
    // Undoes the division by the configured time: 3 documents in 0.0004 seconds are reported as
    // 7500 per second, and 7500 * 0.0004 gives 3 again. Rounding removes the floating-point error
    // of the two steps.
    EXPECT_EQ(static_cast<double>(documents),
              std::round(report.getField("insert").numberDouble() * 0.0004)) << report;
    EXPECT_TRUE(report.hasFieldNamed("command")) << report;
}

TEST_F(BenchRunEndToEndTest, AnUnknownOperationMakesTheReportAnErrorAndNoWorkerMeansNoLatencies) {
    // Capturing starts before the workers do, so that neither worker's message can be missed.
    const unittest::LogCapture logs;
    const BSONObj started = BenchRun::benchStart(
        configuration("parallel: 2, ops: [{ns: 'test.c', op: 'insert', doc: {}}, {ns: 'test.c', op: 'bogus'}]"), nullptr);
    // Each worker ends at the unknown operation on its own.
    ASSERT_TRUE(unittest::waitUntil([&] { return logs.count("don't understand op: bogus") == 2; }));
    const BSONObj failed = BenchRun::benchFinish(started, nullptr);
    // A comparison of the bytes: a further field, or the 1 stored as another number type, would
    // fail it.
    EXPECT_TRUE(failed.firstElement().Obj().binaryEqual(fromjson("{err: 1}"))) << failed;
    // The workers' writes were not acknowledged; they still arrive.
    EXPECT_TRUE(unittest::waitUntilPaced([&] { return connection.count("test.c") == 2; }));

    // With no worker nothing is measured: the latency fields are left out, while the insert rate
    // is still present. Only its presence is checked, not its value.
    const BSONObj idle =
        BenchRun::benchRunSync(configuration("seconds: 0, parallel: 0, ops: [{ns: 'test.idle', op: 'insert', doc: {}}]"),
                               nullptr)
            .firstElement()
            .Obj()
            .getOwned();
    EXPECT_EQ(0u, connection.count("test.idle"));
    for (const char* absent : {"insertLatencyAverageMicros", "findOneLatencyAverageMicros"})
        EXPECT_FALSE(idle.hasFieldNamed(absent)) << idle;
    EXPECT_TRUE(idle.hasFieldNamed("insert")) << idle;
}

TEST_F(BenchRunEndToEndTest, WorkersDeleteEveryMatchAndCountTheirHandledErrors) {
    for (int i = 0; i < 10; ++i)
        connection.insert("test.del", fromjson("{_id: " + std::to_string(i) + "}"));
    // The insert fails on its duplicate key every time; the delete, without
    // "multi", removes every match.
    const BSONObj started = BenchRun::benchStart(configuration(R"(handleErrors: true, throwGLE: true, ops: [
        {ns: 'test.del', op: 'insert', doc: {_id: 1}, safe: true},
        {ns: 'test.del', op: 'delete', query: {_id: {$gte: 5}}}
    ])"), nullptr);
    // Of the ids 0 to 9 the delete takes 5 to 9, which leaves five. Seeing five also proves that
    // the insert listed before the delete has failed at least once, on which the error count below
    // relies.
    ASSERT_TRUE(unittest::waitUntilPaced([&] { return connection.count("test.del") == 5; }));
    const BSONObj report = BenchRun::benchFinish(started, nullptr).firstElement().Obj().getOwned();
    EXPECT_LE(1, report.getField("errCount").numberLong()) << report;
    EXPECT_TRUE(report.hasFieldNamed("deleteLatencyAverageMicros")) << report;
    EXPECT_EQ(5u, connection.count("test.del"));
    EXPECT_EQ(0u, connection.count("test.del", fromjson("{_id: {$gte: 5}}")));
}

TEST_F(BenchRunEndToEndTest, ARunDestroyedWithoutFinishingLetsItsWorkersEndFirst) {
    // Made directly instead of through benchStart, so that the test owns the run and can destroy
    // it without benchFinish.
    std::unique_ptr<BenchRun> run = BenchRun::create(
        configuration("parallel: 3, ops: [{ns: 'test.drop', op: 'insert', doc: {a: 1}}]").firstElement().Obj());
    // Copied out now, because the run is gone when the id is looked up.
    const OID id = run->getId();
    run->start();
    ASSERT_TRUE(unittest::waitUntilPaced([&] { return connection.count("test.drop") >= 3; }));
    run.reset();
    EXPECT_FALSE(BenchRun::takeRegisteredRun(id));
    // Read right after the destruction: if the destructor returned while a worker was still
    // inserting, the second count could be higher than this one.
    const unsigned long long documents = connection.count("test.drop");
    // Every worker has ended: nothing more arrives.
    EXPECT_EQ(documents, connection.count("test.drop"));
}

// Uses no fixture, as it needs a server made with a different argument and no connection of its
// own.
TEST(BenchRunAuthenticationEndToEndTest, AUserWithoutAdminAccessCannotStartARun) {
    TestServer server(true);
    const auto thrown = unittest::thrownException([&] {
        // The operation list is empty, so the exception can only come from starting the run, not
        // from an operation.
        BenchRun::benchStart(fromjson("{'0': {host: '" + server.host() + "', username: '" + unittest::kServerUser +
                                      "', password: '" + unittest::kServerPassword + "', ops: []}}"),
                             nullptr);
    });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16704, thrown->code);
    // The message spells out the user name, so it must change together with kServerUser.
    EXPECT_EQ("User u could not authenticate to admin db; admin db access is required to use benchRun with auth enabled",
              thrown->message);
}

}  // namespace
}  // namespace telvo
