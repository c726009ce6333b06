/*
 * Runs the server status command through a fixture and checks which sections a request shows, how
 * fields are ordered and typed, and where metrics land. The sections and metric fields at
 * namespace scope join the process's registries as they are constructed, so the tests find them in
 * the reply with no setup step. Their counters live as long as the process, so exact expected
 * values depend on what has been added before. Metric placement is checked a second way, by
 * rendering generated names through both MetricTree and a simple reference tree and comparing the
 * bytes.
 */
#include "telvo/db/commands/server_status.h"

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/stats/network_counter.h"
#include "telvo/util/net/listen.h"

namespace telvo {
namespace {

using unittest::CommandTest;

// On by default yet returns no fields. The case table expects it to be absent, which pins that an
// empty section is left out instead of shown as an empty object.
class EmptySection final : public ServerStatusSection {
public:
    EmptySection() : ServerStatusSection("statusTestEmpty") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        return BSONObj();
    }
} emptySection;

// Off by default, so it appears only when the request names it with a true value, as in
// {serverStatus: 1, statusTestHidden: 1}.
class HiddenSection final : public ServerStatusSection {
public:
    HiddenSection() : ServerStatusSection("statusTestHidden") {}
    bool includeByDefault() const override {
        return false;
    }
    BSONObj generateSection(const BSONElement& config) const override {
        BSONObjBuilder b;
        // Gives the section a field, so it is not dropped the way an empty one is.
        b.append("asked", config.toString(false));
        return b.obj();
    }
} hiddenSection;

// One counter feeds three metrics, so a single increment shows at three places in the reply. The
// test that expects exactly 7 needs this to be zero when it starts.
Counter64 statusTestReturned;
ServerStatusMetricField<Counter64> statusTestReturnedMetric("statusTest.returned", &statusTestReturned);
// The leading dot places the metric at the top level of the reply instead of under "metrics".
ServerStatusMetricField<Counter64> statusTestTopLevel(".statusTestTop", &statusTestReturned);
// "deep" sorts before "returned", so rendering by name alone would put this subtree first and fail
// the leaves-first check.
ServerStatusMetricField<Counter64> statusTestDeep("statusTest.deep.value", &statusTestReturned);

// The value's truth decides: 0, false and null switch a section off, while the string 'no' counts
// as true. The last three rows show that metrics: 0 also removes mem and the top-level metrics,
// not just the "metrics" object.
TEST_F(CommandTest, ServerStatusShowsTheSectionsTheRequestIncludes) {
    const struct {
        const char* request;
        const char* field;
        bool present;
    } cases[] = {
        {"{serverStatus: 1}", "opcounters", true},
        {"{serverStatus: 1}", "asserts", true},
        {"{serverStatus: 1}", "network", true},
        {"{serverStatus: 1}", "metrics", true},
        {"{serverStatus: 1}", "mem", true},
        {"{serverStatus: 1}", "connections", true},
        {"{serverStatus: 1}", "extra_info", true},
        {"{serverStatus: 1, extra_info: 0}", "extra_info", false},
        {"{serverStatus: 1}", "statusTestEmpty", false},
        {"{serverStatus: 1}", "statusTestHidden", false},
        {"{serverStatus: 1, statusTestHidden: 1}", "statusTestHidden", true},
        {"{serverStatus: 1, asserts: 0}", "asserts", false},
        {"{serverStatus: 1, asserts: false}", "asserts", false},
        {"{serverStatus: 1, asserts: null}", "asserts", false},
        {"{serverStatus: 1, asserts: 'no'}", "asserts", true},
        {"{serverStatus: 1, metrics: 0}", "metrics", false},
        {"{serverStatus: 1, metrics: 0}", "mem", false},
        {"{serverStatus: 1, metrics: 0}", "statusTestTop", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.request) + " " + row.field);
        const BSONObj reply = run(row.request, "admin");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
        EXPECT_EQ(row.present, reply.hasFieldNamed(row.field));
    }
}

TEST_F(CommandTest, ServerStatusStartsWithTheBasicFieldsAndRendersMetricsLeavesFirst) {
    statusTestReturned.increment(7);
    const BSONObj reply = run("{serverStatus: 1}");
    // Walks the reply from its first field, so the names must match in this exact order; whatever
    // follows localTime is not constrained here.
    BSONObjIterator it(reply);
    for (const char* field : {"host", "version", "process", "pid", "uptime", "uptimeMillis", "uptimeEstimate",
                              "localTime"})
        EXPECT_EQ(field, std::string(it.next().fieldName()));
    const BSONObj mine = reply.getField("metrics").embeddedObject().getField("statusTest").embeddedObject();
    EXPECT_EQ(NumberLong, mine.getField("returned").type());
    EXPECT_EQ(7, mine.getField("returned").numberLong());
    EXPECT_EQ("returned", std::string(mine.firstElement().fieldName()));
    EXPECT_EQ(7, reply.getField("statusTestTop").numberLong());
    const BSONObj mem = reply.getField("mem").embeddedObject();
    BSONObjIterator memFields(mem);
    for (const char* field : {"bits", "resident", "virtual", "supported"})
        EXPECT_EQ(field, std::string(memFields.next().fieldName()));
    EXPECT_EQ(64, mem.getField("bits").numberInt());
    EXPECT_LT(0, mem.getField("resident").numberInt());
    EXPECT_LE(mem.getField("resident").numberInt(), mem.getField("virtual").numberInt());
    EXPECT_TRUE(mem.getField("supported").boolean());
    const BSONObj opcounters = reply.getField("opcounters").embeddedObject();
    // An opcounter is a 32-bit integer here, unlike the metric above, which is 64-bit even for a
    // value as small as 7.
    EXPECT_EQ(NumberInt, opcounters.getField("command").type());
}

TEST_F(CommandTest, ServerStatusReportsConnectionsAndThePlatformsFigures) {
    const BSONObj reply = run("{serverStatus: 1}");
    const BSONObj connections = reply.getField("connections").embeddedObject();
    BSONObjIterator fields(connections);
    for (const char* field : {"current", "available", "totalCreated"})
        EXPECT_EQ(field, std::string(fields.next().fieldName()));
    // Compared with the live globals after the reply was built, so no connection may open or close
    // in between.
    EXPECT_EQ(connTicketHolder.used(), connections.getField("current").numberInt());
    EXPECT_EQ(connTicketHolder.available(), connections.getField("available").numberInt());
    EXPECT_EQ(NumberLong, connections.getField("totalCreated").type());
    EXPECT_EQ(globalConnectionNumber.load(), connections.getField("totalCreated").numberLong());

    const BSONObj extra = reply.getField("extra_info").embeddedObject();
    EXPECT_EQ("fields vary by platform", extra.getField("note").str());
    for (const char* field : {"page_faults", "usagePageFileMB", "totalPageFileMB", "availPageFileMB", "ramMB"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(NumberInt, extra.getField(field).type());
        EXPECT_LE(0, extra.getField(field).numberInt());
    }
    EXPECT_LT(0, extra.getField("ramMB").numberInt());
}

TimerStats statusTestTimed;
ServerStatusMetricField<TimerStats> statusTestTimedMetric("statusTest.timed", &statusTestTimed);

TEST_F(CommandTest, ATimerStatsMetricShowsItsReport) {
    // The embedded object points into the reply, a temporary that is gone after this statement,
    // hence the owned copy.
    const BSONObj before = run("{serverStatus: 1}").getField("metrics").embeddedObject().getOwned();
    EXPECT_EQ("{ num: 0, totalMillis: 0 }", before.getFieldByDottedPath("statusTest.timed").embeddedObject().toString());
    EXPECT_EQ(Object, before.getFieldByDottedPath("getLastError.wtime").type());
    EXPECT_EQ(NumberLong, before.getFieldByDottedPath("getLastError.wtimeouts").type());
    statusTestTimed.recordMillis(4);
    const BSONObj after = run("{serverStatus: 1}").getField("metrics").embeddedObject().getOwned();
    EXPECT_EQ("{ num: 1, totalMillis: 4 }", after.getFieldByDottedPath("statusTest.timed").embeddedObject().toString());
}

TEST(ServerStatusMetricTest, LeafNamesFollowTheLastDot) {
    EXPECT_EQ("returned", ServerStatusMetric::parseLeafName("document.returned"));
    EXPECT_EQ("x", ServerStatusMetric::parseLeafName("x"));
    EXPECT_EQ("", ServerStatusMetric::parseLeafName("a."));
}

// The first name makes b a leaf and the second needs b as a subtree. The block runs in a child
// process, so the conflicting names never reach this process's tree.
TEST(ServerStatusMetricTest, APathThroughALeafEndsTheProcess) {
    EXPECT_DEATH(
        {
            Counter64 counter;
            static ServerStatusMetricField<Counter64> leaf("statusTestConflict.b", &counter);
            static ServerStatusMetricField<Counter64> below("statusTestConflict.b.c", &counter);
        },
        "metric conflict on: b");
}

// The tree as a plain road: a node per dotted component, each level handed
// a copy of the rest of the path. The tree under test must render what this
// renders for any names.
struct PlainMetricTree {
    std::map<std::string, std::unique_ptr<PlainMetricTree>> subtrees;
    // Not owned: the metrics must outlive the tree.
    std::map<std::string, const ServerStatusMetric*> metrics;

    // Whether placing at path would meet a leaf on the way (the tree ends
    // the process there); places nothing.
    bool meetsALeaf(const std::string& path) const {
        const std::size_t dot = path.find('.');
        if (dot == std::string::npos)
            return false;
        const std::string component = path.substr(0, dot);
        // Only components before the last are tested. With a leaf at g5.a, the path g5.a.x is
        // refused, but g5.a itself is not, and addPath then replaces the earlier metric.
        if (metrics.count(component))
            return true;
        const auto subtree = subtrees.find(component);
        return subtree != subtrees.end() && subtree->second->meetsALeaf(path.substr(dot + 1));
    }

    // Does not look for conflicts itself; the caller asks meetsALeaf first.
    void addPath(const std::string& path, const ServerStatusMetric* metric) {
        const std::size_t dot = path.find('.');
        if (dot == std::string::npos) {
            metrics[path] = metric;
            return;
        }
        std::unique_ptr<PlainMetricTree>& subtree = subtrees[path.substr(0, dot)];
        if (!subtree)
            subtree = std::make_unique<PlainMetricTree>();
        subtree->addPath(path.substr(dot + 1), metric);
    }

    // Leaves come first, then subtrees, both in name order. Placing a.b and then a is allowed, so
    // the same field name can appear twice, once as a leaf and once as an object.
    void appendTo(BSONObjBuilder& b) const {
        for (const auto& [leaf, metric] : metrics)
            metric->appendAtLeaf(b);
        for (const auto& [component, subtree] : subtrees) {
            BSONObjBuilder sub(b.subobjStart(component));
            subtree->appendTo(sub);
            // The child writes into the parent's buffer, so it is closed before the next sibling
            // starts.
            sub.done();
        }
    }
};

TEST(MetricTreeTest, RendersAsThePlainTreeOverGeneratedNames) {
    // Every metric also joins the process's tree, which holds it for good;
    // each trial's names sit below a prefix of its own there.
    static std::deque<int> values;
    static std::vector<std::unique_ptr<ServerStatusMetricField<int>>> metrics;
    // A tree never frees its nodes, as the process's lives for good: each
    // trial's tree is kept for good too.
    static std::vector<MetricTree*>* const trees = new std::vector<MetricTree*>;
    // Few names, so that repeats and conflicts are frequent. The empty one yields paths with
    // doubled or trailing dots, such as "g5..a".
    const char* const components[] = {"a", "b", "ab", ""};
    // A fixed seed gives the same names on each run, so a failing trial can be repeated.
    std::mt19937 random(16461);
    for (int trial = 0; trial < 200; ++trial) {
        MetricTree& tree = *trees->emplace_back(new MetricTree);
        PlainMetricTree plain;
        std::vector<std::string> placed;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            const bool topLevel = random() % 4 == 0;
            std::string name = (topLevel ? ".g" : "g") + std::to_string(trial);
            // Appends one to four components, since depth starts at 0 to 3 and the loop includes
            // 0.
            for (int depth = static_cast<int>(random() % 4); depth >= 0; --depth)
                name.append(".").append(components[random() % 4]);
            // Where the tree should place the name: ".g5.a" goes to "g5.a", and "g5.a" to
            // "metrics.g5.a".
            const std::string path = topLevel ? name.substr(1) : "metrics." + name;
            // Must come before the metric is constructed: construction also places it in the
            // process's tree, where a conflict would end the test run.
            if (plain.meetsALeaf(path))
                continue;
            // Each value is its own index, so a misplaced metric shows up as a different number.
            // The deque keeps earlier elements at their addresses, which the metrics point to.
            values.push_back(static_cast<int>(values.size()));
            metrics.push_back(std::make_unique<ServerStatusMetricField<int>>(name, &values.back()));
            tree.add(metrics.back().get());
            plain.addPath(path, metrics.back().get());
            placed.push_back(name);
        }
        BSONObjBuilder rendered;
        tree.appendTo(rendered);
        BSONObjBuilder expected;
        plain.appendTo(expected);
        const BSONObj got = rendered.obj();
        const BSONObj want = expected.obj();
        // Comparing bytes also catches differences in field order, number type and repeated names.
        if (!got.binaryEqual(want)) {
            std::string names;
            for (const std::string& name : placed)
                names.append(" \"").append(name).append("\"");
            ADD_FAILURE() << "names" << names << "\n tree:  " << got.toString() << "\n plain: " << want.toString();
            return;
        }
    }
}

TEST(NetworkCounterTest, CountsAreCompactNumbers) {
    NetworkCounter counter;
    BSONObjBuilder fresh;
    counter.append(fresh);
    EXPECT_EQ("{ bytesIn: 0, bytesOut: 0, numRequests: 0 }", fresh.obj().toString());
    // 2^30 would fit a 32-bit integer but is expected as a double, 2^40 as a 64-bit integer, and
    // the single request as a 32-bit one.
    counter.hit(1LL << 30, 1LL << 40);
    BSONObjBuilder large;
    counter.append(large);
    const BSONObj report = large.obj();
    EXPECT_EQ(NumberDouble, report.getField("bytesIn").type());
    EXPECT_EQ(NumberLong, report.getField("bytesOut").type());
    EXPECT_EQ(NumberInt, report.getField("numRequests").type());
}

}  // namespace
}  // namespace telvo
