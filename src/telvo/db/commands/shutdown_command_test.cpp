#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// A primary with one other member whose newest operation lies behind
// seconds from this member's last one (positive: behind).
class PrimaryWithOneSecondary final : public ReplicationFace {
public:
    explicit PrimaryWithOneSecondary(std::int64_t behind) : _behind(behind) {}
    bool isPrimaryOfSeveralMembers() override {
        return true;
    }
    OpTime lastWrittenOpTime() override {
        return OpTime(kMine, 1);
    }
    OpTime lastOtherOpTime() override {
        return OpTime(static_cast<std::uint32_t>(kMine - _behind), 1);
    }
    void stepDown(int seconds) override {
        steppedDownFor = seconds;
    }

    static constexpr std::int64_t kMine = 1000000;
    int steppedDownFor = 0;

private:
    const std::int64_t _behind;
};

using ScopedPrimary = unittest::ScopedHook<ReplicationFace, PrimaryWithOneSecondary>;

class ShutdownCommandTest : public unittest::CommandTest {};

TEST_F(ShutdownCommandTest, RunsOnlyAgainstAdmin) {
    const BSONObj reply = run("{shutdown: 1}", "test");
    EXPECT_EQ("shutdown may only be run against the admin database.", reply.getField("errmsg").str());
    EXPECT_EQ(13, reply.getField("code").numberInt());
}

TEST_F(ShutdownCommandTest, APrimaryWithoutACloseSecondaryRefusesAndStaysPrimary) {
    ScopedPrimary replication(30);
    // A deadline in the past: the lag is checked once, without sleeping.
    const BSONObj reply = run("{shutdown: 1, timeoutSecs: -5}", "admin");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
    EXPECT_EQ("no secondaries within 10 seconds of my optime", reply.getField("errmsg").str());
    EXPECT_EQ(NumberInt, reply.getField("closest").type());
    EXPECT_EQ(PrimaryWithOneSecondary::kMine - 30, reply.getField("closest").numberInt());
    EXPECT_EQ(NumberLong, reply.getField("difference").type());
    EXPECT_EQ(30, reply.getField("difference").numberLong());
    EXPECT_EQ(0, replication->steppedDownFor);
}

TEST_F(ShutdownCommandTest, HelpAnswersWithoutShuttingDown) {
    const BSONObj reply = run("{shutdown: 1, help: 1}", "admin");
    EXPECT_NE(std::string::npos, reply.getField("help").str().find("without force : true."));
}

// Each case ends a child process: forced, a caught-up secondary, and a
// secondary whose clock runs ahead (which an unsigned lag took for one far
// behind, refusing the shutdown).
class ShutdownExitTest : public ShutdownCommandTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(ShutdownExitTest, EndsTheProcessThroughTheOrderlyExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::int64_t behind = GetParam();
    EXPECT_EXIT(
        {
            const unittest::LogToStderr logs;
            ScopedPrimary replication(behind);
            const BSONObj reply = run(behind > 10 ? "{shutdown: 1, force: true}" : "{shutdown: 1}", "admin");
            std::cerr << "shutdown replied " << reply << std::endl;
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "terminating, shutdown command received(.|\n)*dbexit: shutdown called");
}

INSTANTIATE_TEST_SUITE_P(Members, ShutdownExitTest, ::testing::Values(30, 0, -100));

}  // namespace
}  // namespace telvo
