/*
 * Exercises the check macros, the exception family and the text helpers built around them. Most
 * macro tests run with a recording appender attached to the global log domain and search its
 * lines, while the tests that end the process attach a stderr appender and match a child process's
 * output. The counters in assertionCount are process-wide, so tests read a counter first and
 * compare the difference. Expected line numbers are computed from __LINE__, which ties some
 * statements to their distance from each other.
 */
#include "telvo/foundation/assert_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/logger/log.h"
#include "telvo/logger/recording_appender_test_support.h"
#include "telvo/logger/stderr_appender_test_support.h"

namespace telvo {
namespace {

// Records the global domain's lines for the duration of a test.
class AssertUtilTest : public ::testing::Test {
protected:
    // The raw pointer has to be taken before the move, which leaves the unique_ptr empty. From
    // then on the log domain holds the appender, and recorder is only good for reading until
    // TearDown detaches it.
    void SetUp() override {
        auto appender = std::make_unique<logger::RecordingAppender>();
        recorder = appender.get();
        handle = logger::globalLogDomain()->attachAppender(std::move(appender));
    }

    // The severity is put back because a test may lower it to Debug(1); left there, debug lines
    // would reach the tests that run next and break those expecting silence.
    void TearDown() override {
        logger::globalLogDomain()->detachAppender(handle);
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Log());
    }

    // Matches a substring of a single event's message, so text split over two events is not found.
    // Events pile up for the whole test, hence a negative check must come before the step that
    // logs the text.
    bool logged(const std::string& text) const {
        for (const logger::RecordedEvent& event : recorder->events) {
            if (event.message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    logger::RecordingAppender* recorder = nullptr;
    logger::MessageLogDomain::AppenderHandle handle = 0;
};

TEST_F(AssertUtilTest, VerifyFailureLogsCountsAndThrows) {
    const int before = assertionCount.regular.load();
    // The 2 is the distance from this line to the verify below, so inserting or removing a line
    // between them breaks the expected text.
    const unsigned line = __LINE__ + 2;
    try {
        verify(1 == 2);
        FAIL() << "verify did not throw";
    } catch (const AssertionException& e) {
        const std::string file = "src/telvo/foundation/assert_util_test.cpp";
        // The exception carries only the file and line; the failed expression appears in the log
        // line alone, which is why both texts are checked.
        EXPECT_EQ("assertion " + file + ":" + std::to_string(line), e.what());
        EXPECT_EQ(0, e.getCode());
        EXPECT_TRUE(e.isSevere());
        EXPECT_FALSE(e.isUserCaused());
        // verify throws with code 0, which stands for no code, and toStatus must not turn that
        // into an OK status.
        EXPECT_EQ(ErrorCode::UnknownError, e.toStatus().code());
        EXPECT_TRUE(logged("Assertion failure 1 == 2 " + file + " " + std::to_string(line)));
    }
    EXPECT_EQ(before + 1, assertionCount.regular.load());
}

TEST_F(AssertUtilTest, UassertLogsOnlyAtDebugLevelOne) {
    const int before = assertionCount.user.load();
    // A try block is used instead of EXPECT_THROW because the caught object itself is inspected.
    // FAIL() returns from the test when nothing was thrown.
    try {
        uassert(12345, "bad input", false);
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(12345, e.getCode());
        EXPECT_STREQ("bad input", e.what());
        EXPECT_FALSE(e.isSevere());
        EXPECT_TRUE(e.isUserCaused());
        std::stringstream prefix;
        e.writeKindPrefix(prefix);
        EXPECT_EQ("userassert:", prefix.str());
    }
    EXPECT_EQ(before + 1, assertionCount.user.load());
    // The failure was counted and thrown, yet no line shows at the default severity. This check
    // has to precede the change to Debug(1) below.
    EXPECT_FALSE(logged("User Assertion"));

    logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(1));
    // Also covers the std::string overload of uassertFailed; the call above used the const char*
    // one.
    EXPECT_THROW(uassert(17, std::string("again"), 1 > 2), UserException);
    EXPECT_TRUE(logged("User Assertion: 17:again"));
}

TEST_F(AssertUtilTest, MassertCountsAsWarning) {
    const int warningBefore = assertionCount.warning.load();
    const int msgBefore = assertionCount.msg.load();
    try {
        massert(16091, "message text", false);
        FAIL();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(16091, e.getCode());
        std::stringstream prefix;
        e.writeKindPrefix(prefix);
        EXPECT_EQ("massert:", prefix.str());
    }
    // The variant without a trace still logs and counts, so together with the massert above the
    // warning counter rises by exactly 2 while msg stays put.
    EXPECT_THROW(massertNoTrace(2, "quiet", false), MsgAssertionException);
    EXPECT_EQ(warningBefore + 2, assertionCount.warning.load());
    EXPECT_EQ(msgBefore, assertionCount.msg.load());
    EXPECT_TRUE(logged("Assertion: 16091:message text"));
    EXPECT_TRUE(logged("Assertion: 2:quiet"));
}

// Each macro gets a true condition, and OK stands in for it with uassertStatusOK. The empty
// recorder shows that nothing was logged, and reaching the end shows that neither invariant nor
// fassert ended the process.
TEST_F(AssertUtilTest, ChecksThatHoldDoNothing) {
    const int regular = assertionCount.regular.load();
    verify(true);
    uassert(1, "unused", true);
    massert(1, "unused", true);
    wassert(true);
    invariant(true);
    fassert(1, true);
    uassertStatusOK(Status::OK());
    EXPECT_EQ(regular, assertionCount.regular.load());
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(AssertUtilTest, WassertIsRateLimitedPerLine) {
    // The loop fails three times, but from one source line, so the counter moves by 1 rather than
    // 3. The later wassert must stay on a line of its own to be counted as a second report.
    const int before = assertionCount.warning.load();
    for (int i = 0; i < 3; ++i)
        wassert(i < 0);  // one line: reported once, then suppressed
    EXPECT_EQ(before + 1, assertionCount.warning.load());
    EXPECT_TRUE(logged("warning assertion failure i < 0 src/telvo/foundation/assert_util_test.cpp"));
    EXPECT_TRUE(logged("rate limiting wassert"));

    wassert(false);  // another line is always reported
    EXPECT_EQ(before + 2, assertionCount.warning.load());
}

// Works on a local AssertionCount, leaving the process-wide one alone. The user counter starts at
// 1073741823, so one count brings it to the limit of 1073741824 and triggers the reset. The
// warning counter, only at 5, is cleared with it. The next count then starts from 0 and causes no
// second rollover.
TEST(AssertionCountTest, RolloverResetsEveryCounter) {
    AssertionCount counts;
    counts.warning = 5;
    counts.user = AssertionCount::kRolloverLimit - 1;
    counts.count(counts.user);
    EXPECT_EQ(0, counts.user.load());
    EXPECT_EQ(0, counts.warning.load());
    EXPECT_EQ(1, counts.rollovers.load());
    counts.count(counts.regular);
    EXPECT_EQ(1, counts.regular.load());
    EXPECT_EQ(1, counts.rollovers.load());
}

TEST(DBExceptionTest, TextsAndContext) {
    DBException e("first", 13548);
    EXPECT_EQ("13548 first", e.toString());
    EXPECT_EQ("exception: 13548 first", e.getInfo().toString());
    // Context is put in front of the existing message, so the one added last reads first.
    e.addContext("A");
    e.addContext("B");
    EXPECT_STREQ("B :: caused by :: A :: caused by :: first", e.what());

    // The exception code becomes the status code, even for a number like 13548, and the location
    // stays 0.
    Status status = DBException("m", 13548).toStatus();
    EXPECT_EQ(13548, static_cast<int>(status.code()));
    EXPECT_EQ("m", status.reason());
    EXPECT_EQ(0, status.location());

    // With a context, the reason is built from the code and message together, "2 inner", whereas
    // the plain toStatus above yields the message alone.
    Status withContext = UserException(2, "inner").toStatus("outer");
    EXPECT_EQ(ErrorCode::BadValue, withContext.code());
    EXPECT_EQ("outer :: caused by :: 2 inner", withContext.reason());

    ClockSkewException skew;
    EXPECT_EQ(20001, skew.getCode());
    EXPECT_STREQ("clock skew exception", skew.what());

    // A throw may copy the exception object, so a copy has to keep the code and the context
    // gathered so far.
    DBException copied(e);
    EXPECT_STREQ(e.what(), copied.what());
    EXPECT_EQ(13548, copied.getCode());
}

TEST(ExceptionInfoTest, AppendsMessageAndCode) {
    BSONObjBuilder withCode;
    ExceptionInfo("failed", 13548).append(withCode);
    BSONObj reply = withCode.obj();
    EXPECT_EQ(2, reply.nFields());
    EXPECT_EQ("failed", reply.getField("$err").String());
    EXPECT_EQ(13548, reply.getField("code").numberInt());

    // An empty message is replaced by the fallback text, and code 0 writes no code field at all,
    // which leaves one field instead of two. The custom names replace both defaults.
    BSONObjBuilder unknown;
    ExceptionInfo("", 0).append(unknown, "exception", "exceptionCode");
    BSONObj profile = unknown.obj();
    EXPECT_EQ(1, profile.nFields());
    EXPECT_EQ("unknown assertion", profile.getField("exception").String());
}

TEST(DBExceptionTest, ExceptionCodeMapping) {
    EXPECT_EQ(ErrorCode::UnknownError, exceptionCodeToErrorCode(0));
    EXPECT_EQ(ErrorCode::BadValue, exceptionCodeToErrorCode(2));
    EXPECT_EQ(13548, static_cast<int>(exceptionCodeToErrorCode(13548)));
}

TEST(UassertStatusOKTest, CodeIsLocationElseStatusCode) {
    try {
        uassertStatusOK(Status(ErrorCode::NoSuchKey, "missing"));
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(ErrorCode::NoSuchKey, e.getCode());
        EXPECT_STREQ("missing", e.what());
    }
    // Same code and reason, but now with a location: 17268 takes precedence over NoSuchKey as the
    // exception code.
    try {
        uassertStatusOK(Status(ErrorCode::NoSuchKey, "missing", 17268));
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(17268, e.getCode());
    }
}

TEST(CausedByTest, Forms) {
    const std::string text = "why";
    const std::string empty;
    EXPECT_EQ(" :: caused by :: why", causedBy("why"));
    EXPECT_EQ(" :: caused by :: why", causedBy(text));
    EXPECT_EQ(" :: caused by :: why", causedBy(&text));
    // The cast selects the std::string pointer overload; a bare nullptr would be ambiguous with
    // the const char* one.
    EXPECT_EQ("", causedBy(static_cast<const std::string*>(nullptr)));
    EXPECT_EQ("", causedBy(&empty));
    // A std::exception contributes only its what() text. UserException is matched by the closer
    // base DBException, whose form adds the code, giving "7 db".
    EXPECT_EQ(" :: caused by :: std", causedBy(std::runtime_error("std")));
    EXPECT_EQ(" :: caused by :: 7 db", causedBy(UserException(7, "db")));
    EXPECT_EQ(" :: caused by :: reason", causedBy(Status(ErrorCode::BadValue, "reason")));
}

TEST(ShortErrorMessageTest, BuildsWithoutAllocating) {
    EXPECT_STREQ("unknown opType x", ShortErrorMessage("unknown opType ", 'x').c_str());
    // The number is 2^64 - 1, the largest 64-bit unsigned value, with 20 digits.
    EXPECT_STREQ("count 18446744073709551615",
                 ShortErrorMessage("count ", 18446744073709551615ull).c_str());

    // Tests both sides of the limit: 127 characters are accepted and the appended one makes 128,
    // while a text of 128 fails the constructor's verify.
    const std::string longest(127, 'a');
    EXPECT_EQ(128u, std::strlen(ShortErrorMessage(longest.c_str(), '!').c_str()));
    const std::string tooLong(128, 'a');
    try {
        ShortErrorMessage message(tooLong.c_str(), 'b');
        FAIL();
    } catch (const AssertionException& e) {
        // A find result of 0 means the message starts with this text. The line number that follows
        // is left out so that edits to that source file do not break the test.
        EXPECT_EQ(0, std::string(e.what()).find("assertion src/telvo/foundation/assert_util.cpp:"));
    }
}

// Calls the routine directly on a healthy stream, since it throws whatever the stream's state.
// Only the start of the message is compared because the rest depends on the current errno.
TEST(StreamNotGoodTest, ThrowsWithTheSystemError) {
    std::stringstream stream;
    try {
        streamNotGood(14000, "journal", stream);
        FAIL();
    } catch (const UserException& e) {
        EXPECT_EQ(14000, e.getCode());
        EXPECT_EQ(0, std::string(e.what()).find("journal stream invalid: errno:"));
    }
}

TEST(DemangleNameTest, ReadableTypeNames) {
    EXPECT_EQ("telvo::UserException", demangleName(typeid(UserException)));
}

// The checks run at compile time, so a wrong result stops the build. The third path contains the
// marker twice and keeps the part from the last one. The fourth comes back whole, because
// "src/telvo/" there follows "my" and not a slash.
TEST(ShortSourcePathTest, KeepsTheProjectRelativePart) {
    static_assert(std::string_view(shortSourcePath("/home/x/src/telvo/db/a.cpp")) ==
                  "src/telvo/db/a.cpp");
    static_assert(std::string_view(shortSourcePath("src/telvo/a.h")) == "src/telvo/a.h");
    static_assert(std::string_view(shortSourcePath("/w/src/telvo/x/src/telvo/b.h")) ==
                  "src/telvo/b.h");
    static_assert(std::string_view(shortSourcePath("/w/mysrc/telvo/c.h")) == "/w/mysrc/telvo/c.h");
}

// Death tests run the failing statement in a child process and match what it writes to standard
// error. Lines recorded in memory would be lost with the child, so this fixture uses a stderr
// appender.
class AssertUtilDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = logger::globalLogDomain()->attachAppender(std::make_unique<logger::StderrAppender>());
    }
    void TearDown() override {
        logger::globalLogDomain()->detachAppender(handle);
    }

    logger::MessageLogDomain::AppenderHandle handle = 0;
};

// The pattern accepts any line number, so this test can move freely. The ".*" bridges whatever is
// printed between the failure line and the closing line.
TEST_F(AssertUtilDeathTest, InvariantAborts) {
    EXPECT_DEATH(invariant(2 < 1),
                 "Invariant failure 2 < 1 src/telvo/foundation/assert_util_test.cpp [0-9]+.*"
                 "aborting after invariant\\(\\) failure");
}

TEST_F(AssertUtilDeathTest, FassertAborts) {
    EXPECT_DEATH(fassert(16501, false),
                 "Fatal Assertion 16501.*aborting after fassert\\(\\) failure");
    // The status is printed as its code name, its reason and its location after "@".
    EXPECT_DEATH(fassertStatusOK(17006, Status(ErrorCode::BadValue, "x", 9)),
                 "Fatal assertion 17006 BadValue x @ 9");
}

// EXPECT_DEATH would accept any nonzero exit or a signal; EXPECT_EXIT pins the exit code to 14.
TEST_F(AssertUtilDeathTest, FassertWithoutTraceExitsWithCode14) {
    EXPECT_EXIT(fassertNoTrace(28000, false), ::testing::ExitedWithCode(14),
                "Fatal Assertion 28000.*aborting after fassert\\(\\) failure");
}

}  // namespace
}  // namespace telvo
