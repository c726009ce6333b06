#include "telvo/scripting/bench_run_worker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/scope_cache.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// One pass over the operation list on the in-process client: every list
// here ends with an operation of an unknown kind, which ends the load loop.
class BenchRunWorkerTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        previousEngine = std::exchange(globalScriptEngine, &unittest::v8TestEngine());
        previousClient = Scope::setStoredFunctionsClient(&client);
    }
    void TearDown() override {
        while (scopeCache().tryAcquire("test.benchbenchrun")) {
        }
        Scope::setStoredFunctionsClient(previousClient);
        globalScriptEngine = previousEngine;
        CommandTest::TearDown();
    }

    // The statistics of one pass of the configuration's operations.
    BenchRunStatistics runOnce(const BSONObj& config) {
        const std::unique_ptr<BenchRunSettings> settings = BenchRunSettings::create(config);
        BenchRunLifecycle lifecycle(0);
        BenchRunWorker worker(settings.get(), &lifecycle);
        worker.runOps(&client);
        return worker.stats();
    }

    std::vector<BSONObj> documents(const std::string& ns) {
        std::vector<BSONObj> docs;
        std::unique_ptr<DBClientCursor> cursor = client.query(ns, Query(BSONObj()).sort(fromjson("{_id: 1}")));
        while (cursor->more())
            docs.push_back(cursor->next().getOwned());
        return docs;
    }

    std::vector<std::string> indexNames(const std::string& ns) {
        std::vector<std::string> names;
        std::unique_ptr<DBClientCursor> cursor = client.getIndexes(ns);
        while (cursor->more())
            names.push_back(cursor->next().getField("name").String());
        return names;
    }

    DBDirectClient client{DirectPrivilege::kInternal};
    ScriptEngine* previousEngine = nullptr;
    DBClientBase* previousClient = nullptr;
};

TEST_F(BenchRunWorkerTest, EveryKindOfOperationDoesItsWorkAndIsCounted) {
    const BenchRunStatistics stats = runOnce(fromjson(R"({ops: [
        {ns: 'test.bench', op: 'insert', doc: {_id: 1, v: 1}, safe: true},
        {ns: 'test.bench', op: 'insert', writeCmd: true, doc: {_id: 2, v: {'#RAND_INT': [10, 11]}}},
        {ns: 'test.bench', op: 'insert', doc: {_id: 3, v: 3, t: {'#CONCAT': ['a', {'#RAND_INT': [7, 8]}]}}},
        {ns: 'test.bench', op: 'update', query: {v: {$gte: 0}}, update: {$set: {u: 1}}},
        {ns: 'test.bench', op: 'update', writeCmd: true, query: {_id: {$gte: 2}}, update: {$inc: {w: 1}}, multi: true},
        {ns: 'test.bench', op: 'findOne', query: {_id: {'#RAND_INT': [1, 2]}},
         check: 'function() { if (this.u !== 1) throw "findOne saw " + JSON.stringify(this); }'},
        {ns: 'test.bench', op: 'find', query: {}, expected: 3, context: {want: 3},
         check: 'function() { if (this.count !== this.context.want) throw "counted " + this.count; }'},
        {ns: 'test.bench', op: 'query', query: {}, limit: 2.5, expected: 2},
        {ns: 'test.bench', op: 'query', query: {v: {$gte: 3}}, options: 64, expected: 2},
        {ns: 'test', op: 'command', command: {count: 'bench', query: {w: 1}}, options: 0.0,
         check: 'function() { if (this.n !== 2) throw "count " + this.n; }'},
        {ns: 'test.bench', op: 'createIndex', key: {v: 1}},
        {ns: 'test.bench', op: 'createIndex', key: {w: -1}},
        {ns: 'test.bench', op: 'dropIndex', key: {v: 1}},
        {ns: 'test.bench', op: 'delete', query: {_id: {$lte: 2}}, safe: true},
        {ns: 'test.other', op: 'insert', doc: {_id: 10}},
        {ns: 'test.other', op: 'insert', doc: {_id: 11}},
        {ns: 'test.other', op: 'remove', writeCmd: true, query: {}, multi: false},
        {ns: 'test.bench', op: 'stop'},
        {ns: 'test.bench', op: 'insert', doc: {_id: 4}}
    ]})"));

    const std::vector<BSONObj> bench = documents("test.bench");
    ASSERT_EQ(1u, bench.size());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{_id: 3, v: 3, t: 'a7', w: 1}"), bench[0]));
    EXPECT_EQ(1u, documents("test.other").size());
    EXPECT_EQ((std::vector<std::string>{"_id_", "w_-1"}), indexNames("test.bench"));

    EXPECT_TRUE(stats.error);
    EXPECT_EQ(0u, stats.errCount);
    EXPECT_EQ(5u, stats.insertCounter.numEvents);
    EXPECT_EQ(2u, stats.updateCounter.numEvents);
    EXPECT_EQ(1u, stats.findOneCounter.numEvents);
    EXPECT_EQ(3u, stats.queryCounter.numEvents);
    EXPECT_EQ(2u, stats.deleteCounter.numEvents);
}

TEST_F(BenchRunWorkerTest, FailedOperationsAreCountedTrappedOrEndTheWorker) {
    struct Case {
        const char* settings;  // fields added to the configuration
        const char* failing;   // the operation before the marker insert
        int errCount;
        bool markerInserted;
        int errorLines;  // "Error in benchRun thread for op" lines logged
    };
    const char* const expectedFails = "{ns: 'test.bench', op: 'find', query: {}, expected: 7}";
    const char* const throwingCheck = "{ns: 'test.bench', op: 'findOne', query: {}, check: 'function() { throw \"no\"; }'}";
    const char* const duplicate = "{ns: 'test.bench', op: 'insert', doc: {_id: 1}, safe: true}";
    const Case cases[] = {
        {"", expectedFails, 0, false, 0},
        {"handleErrors: true", expectedFails, 1, true, 0},
        {"", "{ns: 'test.bench', op: 'find', query: {}, expected: 7, handleError: 1}", 1, true, 0},
        {"handleErrors: true", throwingCheck, 1, true, 0},
        {"handleErrors: true", "{ns: 'test.bench', op: 'find', query: {}, skip: 2.5}", 1, true, 0},
        {"handleErrors: true", "{ns: 'nodot', op: 'insert', writeCmd: true, doc: {}}", 1, true, 0},
        // Trapped errors stop the worker uncounted, unless breakOnTrap is off.
        {"handleErrors: true, trapPattern: /.*/", expectedFails, 0, false, 0},
        {"handleErrors: true, trapPattern: /.*/, breakOnTrap: false", expectedFails, 1, true, 0},
        {"handleErrors: true, trapPattern: /.*/, noTrapPattern: /.*/", expectedFails, 1, true, 0},
        // A safe write's error counts only with throwGLE.
        {"handleErrors: true", duplicate, 0, true, 0},
        {"handleErrors: true, throwGLE: true", duplicate, 1, true, 0},
        {"handleErrors: true", "{ns: 'test.bench', op: 'insert', doc: {_id: 1}, safe: true, throwGLE: 1}", 1, true, 0},
        // Errors are logged only through a watch pattern.
        {"handleErrors: true, watchPattern: /.*E11000.*/, throwGLE: true", duplicate, 1, true, 1},
        {"handleErrors: true, watchPattern: /.*E11000.*/, throwGLE: true, hideErrors: true", duplicate, 1, true, 0},
        {"handleErrors: true, noWatchPattern: /.*E11000.*/, throwGLE: true", duplicate, 1, true, 0},
        {"handleErrors: true, noWatchPattern: /nothing/, throwGLE: true", duplicate, 1, true, 1},
        {"handleErrors: true, watchPattern: /nothing/, throwGLE: true", duplicate, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + c.failing);
        client.dropCollection("test.bench");
        client.insert("test.bench", fromjson("{_id: 1}"));
        const std::string config = std::string("{") + c.settings + (*c.settings ? ", " : "") + "ops: [" + c.failing +
                                   ", {ns: 'test.bench', op: 'insert', doc: {_id: 'marker'}}," +
                                   " {ns: 'test.bench', op: 'stop'}]}";
        const unittest::LogCapture logs;
        const BenchRunStatistics stats = runOnce(fromjson(config));
        EXPECT_EQ(static_cast<std::uint64_t>(c.errCount), stats.errCount);
        EXPECT_EQ(c.markerInserted, stats.error);
        EXPECT_EQ(c.markerInserted ? 2u : 1u, documents("test.bench").size());
        EXPECT_EQ(c.errorLines, logs.count("Error in benchRun thread for op "));
    }
}

TEST_F(BenchRunWorkerTest, ResultsAreLoggedUnderTheirKindsWhenNotHidden) {
    struct Case {
        const char* settings;
        const char* op;
        const char* line;  // logged once; null: no result line at all
    };
    const Case cases[] = {
        {"", "{ns: 'test.bench', op: 'findOne', query: {}}", nullptr},
        {"", "{ns: 'test.bench', op: 'findOne', query: {}, showResult: true}",
         "Result from benchRun thread [findOne] : { _id: 1 }"},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'findOne', query: {}}",
         "Result from benchRun thread [findOne] : { _id: 1 }"},
        {"hideResults: false, ", "{ns: 'test', op: 'command', command: {ping: 1}}",
         "Result from benchRun thread [command] : { ok: 1.0 }"},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'find', query: {}}", "Result from benchRun thread [query] : 1"},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'insert', doc: {_id: 2}, safe: true}",
         "Result from benchRun thread [safe insert] : "},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'update', query: {_id: 1}, update: {a: 1}, safe: true}",
         "Result from benchRun thread [safe update] : "},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'remove', query: {_id: 1}, safe: true}",
         "Result from benchRun thread [safe remove] : "},
        {"hideResults: false, ", "{ns: 'test.bench', op: 'delete', query: {_id: 1}}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        client.dropCollection("test.bench");
        client.insert("test.bench", fromjson("{_id: 1}"));
        const unittest::LogCapture logs;
        runOnce(fromjson(std::string("{") + c.settings + "ops: [" + c.op + ", {ns: 'x.y', op: 'stop'}]}"));
        EXPECT_EQ(c.line ? 1 : 0, logs.count("Result from benchRun thread ")) << logs.lines().size();
        if (c.line) {
            EXPECT_EQ(1, logs.count(c.line));
        }
    }
}

TEST_F(BenchRunWorkerTest, MalformedOperationsEndTheLoadLoopWithTheirError) {
    struct Case {
        const char* op;
        int code;
    };
    const Case cases[] = {
        {"{ns: 'test.bench', op: 'findOne', query: {}, delay: 5.0}", 13111},
        {"{op: 'findOne', query: {}}", 13111},
        {"{ns: 'test.bench', op: 3}", 13111},
        {"{ns: 'test.bench', op: 'insert', doc: {}, writeCmd: 1}", 13111},
        {"{ns: 'test.bench', op: 'find', query: {}, context: 5}", 10065},
        {"5", 10065},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const std::string config = std::string("{handleErrors: true, ops: [") + c.op + "]}";
        const auto thrown = unittest::thrownException([&] { runOnce(fromjson(config)); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
    }
}

TEST_F(BenchRunWorkerTest, ACheckOfAnotherTypeIsIgnoredWithAWarning) {
    const unittest::LogCapture logs;
    const BenchRunStatistics stats =
        runOnce(fromjson("{ops: [{ns: 'test.bench', op: 'findOne', query: {}, check: 5}, {ns: 'x.y', op: 'stop'}]}"));
    EXPECT_EQ(1u, stats.findOneCounter.numEvents);
    EXPECT_EQ(0u, stats.errCount);
    EXPECT_EQ(1, logs.count("Invalid check type detected in benchRun op : "));
}

TEST(BenchRunTemplateMarkerTest, MarkersAreFoundAtAnyDepthAndExpanded) {
    EXPECT_FALSE(containsTemplateMarker(fromjson("{a: 1, b: {c: [1, {d: 2}]}}")));
    EXPECT_TRUE(containsTemplateMarker(fromjson("{a: 1, b: {c: [1, {'#d': 2}]}}")));
    EXPECT_TRUE(containsTemplateMarker(fromjson("{'#': 1}")));
    BsonTemplateEvaluator evaluator;
    const BSONObj plain = fromjson("{a: 1}");
    EXPECT_EQ(plain.bytes(), expandTemplates(plain, &evaluator).bytes());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{a: 'xy'}"),
                                       expandTemplates(fromjson("{a: {'#CONCAT': ['x', 'y']}}"), &evaluator)));
    const auto thrown = unittest::thrownException(
        [&] { expandTemplates(fromjson("{a: {b: {'#RAND_INT': [0, 1]}}, c: {'#NOPE': []}}"), &evaluator); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(0, thrown->code);
}

TEST(BenchRunStatisticsTest, MergingAddsCountsAndKeepsTheErrorFlag) {
    BenchRunStatistics merged;
    BenchRunStatistics first;
    first.errCount = 2;
    first.insertCounter = {3, 30};
    first.queryCounter = {1, 7};
    BenchRunStatistics second;
    second.error = true;
    second.errCount = 1;
    second.insertCounter = {1, 5};
    second.findOneCounter = {4, 8};
    second.updateCounter = {2, 2};
    second.deleteCounter = {6, 60};
    merged.mergeFrom(first);
    EXPECT_FALSE(merged.error);
    merged.mergeFrom(second);
    merged.mergeFrom(BenchRunStatistics());
    EXPECT_TRUE(merged.error);
    EXPECT_EQ(3u, merged.errCount);
    EXPECT_EQ(4u, merged.insertCounter.numEvents);
    EXPECT_EQ(35u, merged.insertCounter.totalTimeMicros);
    EXPECT_EQ(4u, merged.findOneCounter.numEvents);
    EXPECT_EQ(2u, merged.updateCounter.totalTimeMicros);
    EXPECT_EQ(60u, merged.deleteCounter.totalTimeMicros);
    EXPECT_EQ(7u, merged.queryCounter.totalTimeMicros);
    merged.reset();
    EXPECT_FALSE(merged.error);
    EXPECT_EQ(0u, merged.errCount + merged.insertCounter.numEvents + merged.deleteCounter.totalTimeMicros);
}

TEST(BenchRunLatencyTimerTest, AnExceptionStillCountsTheEvent) {
    BenchRunLatencyCounter counter;
    try {
        const BenchRunLatencyTimer timer(&counter);
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    { const BenchRunLatencyTimer timer(&counter); }
    EXPECT_EQ(2u, counter.numEvents);
}

TEST(BenchRunLifecycleTest, WaitsForRunningAndFinishedAndRefusesOtherStates) {
    BenchRunLifecycle lifecycle(2);
    EXPECT_FALSE(lifecycle.stopRequested());
    lifecycle.onWorkerStarted();
    lifecycle.onWorkerStarted();
    lifecycle.waitForState(BenchRunLifecycle::Running);
    EXPECT_TRUE(unittest::failsVerify([&] { lifecycle.assertFinished(); }, "0 == _numUnstartedWorkers + _numActiveWorkers"));
    lifecycle.requestStop();
    lifecycle.requestStop();
    EXPECT_TRUE(lifecycle.stopRequested());
    lifecycle.onWorkerFinished();
    lifecycle.onWorkerFinished();
    lifecycle.waitForState(BenchRunLifecycle::Finished);
    lifecycle.assertFinished();
    EXPECT_TRUE(unittest::failsVerify([&] { lifecycle.onWorkerFinished(); }, "_numActiveWorkers > 0"));
    EXPECT_TRUE(unittest::failsVerify([&] { lifecycle.onWorkerStarted(); }, "_numUnstartedWorkers > 0"));
    const auto thrown = unittest::thrownException([&] { lifecycle.waitForState(3); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16152, thrown->code);
    EXPECT_EQ("Cannot wait for state 3", thrown->message);
}

}  // namespace
}  // namespace telvo
