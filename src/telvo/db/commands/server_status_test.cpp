#include "telvo/db/commands/server_status.h"

#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/stats/network_counter.h"

namespace telvo {
namespace {

using unittest::CommandTest;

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

class HiddenSection final : public ServerStatusSection {
public:
    HiddenSection() : ServerStatusSection("statusTestHidden") {}
    bool includeByDefault() const override {
        return false;
    }
    BSONObj generateSection(const BSONElement& config) const override {
        BSONObjBuilder b;
        b.append("asked", config.toString(false));
        return b.obj();
    }
} hiddenSection;

Counter64 statusTestReturned;
ServerStatusMetricField<Counter64> statusTestReturnedMetric("statusTest.returned", &statusTestReturned);
ServerStatusMetricField<Counter64> statusTestTopLevel(".statusTestTop", &statusTestReturned);
ServerStatusMetricField<Counter64> statusTestDeep("statusTest.deep.value", &statusTestReturned);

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
    BSONObjIterator it(reply);
    for (const char* field : {"host", "version", "process", "pid", "uptime", "uptimeMillis", "uptimeEstimate",
                              "localTime"})
        EXPECT_EQ(field, std::string(it.next().fieldName()));
    const BSONObj mine = reply.getField("metrics").embeddedObject().getField("statusTest").embeddedObject();
    EXPECT_EQ(NumberLong, mine.getField("returned").type());
    EXPECT_EQ(7, mine.getField("returned").numberLong());
    EXPECT_EQ("returned", std::string(mine.firstElement().fieldName()));
    EXPECT_EQ(7, reply.getField("statusTestTop").numberLong());
    EXPECT_EQ("{ bits: 64, note: \"not all mem info support on this platform\", supported: false }",
              reply.getField("mem").embeddedObject().toString());
    const BSONObj opcounters = reply.getField("opcounters").embeddedObject();
    EXPECT_EQ(NumberInt, opcounters.getField("command").type());
}

TEST(ServerStatusMetricTest, LeafNamesFollowTheLastDot) {
    EXPECT_EQ("returned", ServerStatusMetric::parseLeafName("document.returned"));
    EXPECT_EQ("x", ServerStatusMetric::parseLeafName("x"));
    EXPECT_EQ("", ServerStatusMetric::parseLeafName("a."));
}

TEST(ServerStatusMetricTest, APathThroughALeafEndsTheProcess) {
    EXPECT_DEATH(
        {
            Counter64 counter;
            static ServerStatusMetricField<Counter64> leaf("statusTestConflict.b", &counter);
            static ServerStatusMetricField<Counter64> below("statusTestConflict.b.c", &counter);
        },
        "metric conflict on: b");
}

TEST(NetworkCounterTest, CountsAreCompactNumbers) {
    NetworkCounter counter;
    BSONObjBuilder fresh;
    counter.append(fresh);
    EXPECT_EQ("{ bytesIn: 0, bytesOut: 0, numRequests: 0 }", fresh.obj().toString());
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
