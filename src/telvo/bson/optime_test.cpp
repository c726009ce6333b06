#include "telvo/bson/optime.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/foundation/timer.h"
#include "telvo/platform/process_exit.h"

namespace telvo {
namespace {

// Each test starts the generator from a known time stamp; the generator is
// process-wide, so the tests restore nothing but never depend on each other.
OpTime issue(std::uint32_t clockSeconds) {
    mutex::Guard lock(OpTime::generatorMutex());
    return OpTime::issueAt(clockSeconds);
}

TEST(OpTimeTest, IssuesCountWithinASecondAndRestartInTheNext) {
    OpTime::setLastIssued(OpTime());
    EXPECT_EQ(OpTime(1000, 1), issue(1000));
    EXPECT_EQ(OpTime(1000, 2), issue(1000));
    EXPECT_EQ(OpTime(1000, 3), issue(1000));
    EXPECT_EQ(OpTime(1001, 1), issue(1001));
    mutex::Guard lock(OpTime::generatorMutex());
    EXPECT_EQ(OpTime(1001, 1), OpTime::lastIssued(lock));
}

// The first skew of a process is logged, so this runs in a child process
// started afresh (the threadsafe style runs the binary again for the one
// test), where no other test has turned the clock back. It writes what it
// saw to standard error.
void turnTheClockBackTwice() {
    unittest::LogCapture capture;
    OpTime::setLastIssued(OpTime(100, 5));
    std::cerr << "issued " << issue(99).toString();
    std::cerr << " logged " << capture.count("clock skew detected  prev: 100 now: 99");
    std::cerr << " issued " << issue(98).toString();
    std::cerr << " logged " << capture.count("clock skew detected") << " end" << std::endl;
    platform::quickExit(0);
}

TEST(OpTimeTest, BackwardClockKeepsTheSecondAndLogsTheFirstSkew) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the first skew of the process is logged.
    EXPECT_EXIT(turnTheClockBackTwice(), ::testing::ExitedWithCode(0),
                "issued " + OpTime(100, 6).toString() + " logged 1 issued " + OpTime(100, 7).toString() +
                    " logged 1 end");
}

TEST(OpTimeTest, SkewReachingTheTopBitThrowsAgainAndAgain) {
    unittest::LogCapture capture;
    OpTime::setLastIssued(OpTime(100, 0x7fffffffU));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto thrown = unittest::thrownException([] { issue(99); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(ClockSkewException::kCode, thrown->code);
    }
    EXPECT_EQ(2, capture.count("clock skew detected  prev: 100 now: 99"));
    EXPECT_EQ(2, capture.count("error large clock skew detected, shutting down"));
    mutex::Guard lock(OpTime::generatorMutex());
    EXPECT_EQ(OpTime(100, 0x80000001U), OpTime::lastIssued(lock));
}

TEST(OpTimeTest, NowIsStrictlyIncreasing) {
    OpTime::setLastIssued(OpTime());
    mutex::Guard lock(OpTime::generatorMutex());
    OpTime previous = OpTime::now(lock);
    for (int i = 0; i < 1000; ++i) {
        const OpTime next = OpTime::now(lock);
        EXPECT_LT(previous, next);
        previous = next;
    }
}

TEST(OpTimeTest, WaitForChangeReturnsAtOnceForAnOlderTimeStamp) {
    OpTime::setLastIssued(OpTime(500, 2));
    Timer timer;
    OpTime(500, 1).waitForChange(10000);
    EXPECT_LT(timer.millis(), 5000);
}

TEST(OpTimeTest, WaitForChangeEndsAfterTheTimeoutOrAtAnIssue) {
    OpTime::setLastIssued(OpTime(500, 2));
    Timer timer;
    OpTime(500, 2).waitForChange(50);
    EXPECT_GE(timer.millis(), 40);

    std::thread issuer([] { issue(600); });
    OpTime(500, 2).waitForChange(60000);
    issuer.join();
    mutex::Guard lock(OpTime::generatorMutex());
    EXPECT_EQ(OpTime(600, 1), OpTime::lastIssued(lock));
}

TEST(OpTimeTest, OrderGoesBySecondsThenIncrement) {
    EXPECT_LT(OpTime(0, 0xffffffffU), OpTime(1, 0));
    EXPECT_LT(OpTime(1, 1), OpTime(1, 2));
    const OpTime top = OpTime::maximum();
    EXPECT_EQ(0x7fffffffU, top.getSecs());
    EXPECT_EQ(0xffffffffU, top.getInc());
    EXPECT_GT(top, OpTime(0x7ffffffeU, 0xffffffffU));
    EXPECT_GE(top, OpTime(0x7fffffffU, 0xffffffffU));
    EXPECT_LT(top, OpTime(0x80000000U, 0)) << "seconds compare unsigned";
}

TEST(OpTimeTest, TextForms) {
    EXPECT_EQ("0:0", OpTime().toString());
    EXPECT_EQ("5e1a:3f", OpTime(0x5e1a, 0x3f).toString());
    const OpTime t(0x5e1a, 0x3f);
    const std::string shortTime = timeToShortString(0x5e1a);
    EXPECT_EQ(shortTime + " 5e1a:3f", t.toStringWithTime());
    EXPECT_EQ(shortTime + ":3f", t.toStringPretty());
}

}  // namespace
}  // namespace telvo
