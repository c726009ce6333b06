/*
 * Checks what the failure routines report, and in which order, by swapping the three hooks for
 * recorders that append to one shared list. A single list is what makes the order across lines,
 * traces and recorded errors visible. The fixture saves the hooks it replaces and puts them back
 * afterwards.
 */
#include "telvo/foundation/assertion_reporting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// Must equal the project-relative path of this source file, since the macros put that into their
// lines.
const char kFile[] = "src/telvo/foundation/assertion_reporting_test.cpp";

// Global because the hooks are plain function pointers and cannot capture a fixture.
std::vector<std::string> reports;

const char* kindName(AssertionLine kind) {
    switch (kind) {
        case AssertionLine::kPlain:
            return "plain";
        case AssertionLine::kWithContext:
            return "context";
        case AssertionLine::kWarning:
            return "warning";
        case AssertionLine::kDebug:
            return "debug";
    }
    return "?";
}

void recordLine(AssertionLine kind, const std::string& line) {
    reports.push_back(std::string("line ") + kindName(kind) + ": " + line);
}

void recordStackTrace(AssertionLine kind) {
    reports.push_back(std::string("trace ") + kindName(kind));
}

void recordError(int code, const char* msg) {
    reports.push_back("error " + std::to_string(code) + ": " + msg);
}

// Replaces the registered hooks by recorders for the duration of a test.
class AssertionReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reports.clear();
        previousLineWriter = setAssertionLineWriter(&recordLine);
        previousStackTraceWriter = setAssertionStackTraceWriter(&recordStackTrace);
        previousErrorRecorder = setAssertionErrorRecorder(&recordError);
    }
    // Clearing traceExceptions matters as much as restoring the hooks: left set, each exception
    // constructed by a later test would add a warning and a trace.
    void TearDown() override {
        setAssertionLineWriter(previousLineWriter);
        setAssertionStackTraceWriter(previousStackTraceWriter);
        setAssertionErrorRecorder(previousErrorRecorder);
        traceExceptions = false;
    }

    AssertionLineWriter previousLineWriter = nullptr;
    AssertionStackTraceWriter previousStackTraceWriter = nullptr;
    AssertionErrorRecorder previousErrorRecorder = nullptr;
};

// The order differs by routine: verify and wassert trace before recording the error, massert
// records first, and uassert writes no trace. The uassert line arrives as kDebug whatever the log
// level, since filtering is up to the hook. An empty massert message stays empty in the line but
// is recorded as "massert failure".
TEST_F(AssertionReportingTest, EachRoutineReportsItsLinesInOrder) {
    struct Case {
        std::function<void()> fail;
        std::vector<std::string> expected;
    };
    // Both offsets count source lines, 3 down to the verify case and 9 from the next line down to
    // the wassert case. Adding a line anywhere in between breaks the expected texts.
    const std::string verifyLine = std::to_string(__LINE__ + 3);
    const std::string wassertLine = std::to_string(__LINE__ + 9);
    const Case cases[] = {
        {[] { verify(1 == 2); },
         {"line context: Assertion failure 1 == 2 " + std::string(kFile) + " " + verifyLine,
          "trace context", "error 0: 1 == 2"}},
        {[] { uassert(17, "bad input", false); },
         {"line debug: User Assertion: 17:bad input", "error 17: bad input"}},
        {[] { massert(16091, "message text", false); },
         {"line plain: Assertion: 16091:message text", "error 16091: message text", "trace context"}},
        {[] { wassert(2 < 1); },
         {"line context: warning assertion failure 2 < 1 " + std::string(kFile) + " " + wassertLine,
          "trace context", "error 0: 2 < 1"}},
        {[] { massertNoTrace(2, "", false); }, {"line plain: Assertion: 2:", "error 2: massert failure"}},
    };
    for (const Case& c : cases) {
        reports.clear();
        try {
            // Most cases throw, and the exception is dropped because only the reports matter;
            // wassert simply returns.
            c.fail();
        } catch (const DBException&) {
        }
        EXPECT_EQ(c.expected, reports);
    }
}

TEST_F(AssertionReportingTest, TracedExceptionsReportAWarningAndAPlainTrace) {
    traceExceptions = true;
    // Constructing the exception is enough to produce the reports; nothing is thrown here.
    DBException e("traced", 13548);
    const std::vector<std::string> expected = {
        "line warning: DBException thrown :: caused by :: 13548 traced", "trace plain"};
    EXPECT_EQ(expected, reports);
}

TEST_F(AssertionReportingTest, NullReinstallsTheDefaultAndSettersReturnThePrevious) {
    EXPECT_EQ(&recordLine, setAssertionLineWriter(nullptr));
    EXPECT_EQ(&recordStackTrace, setAssertionStackTraceWriter(nullptr));
    EXPECT_EQ(&recordError, setAssertionErrorRecorder(nullptr));
    // The recorders are already out, so this failure goes to the defaults and the list stays
    // empty.
    EXPECT_THROW(massert(3, "unrecorded", false), MsgAssertionException);
    EXPECT_TRUE(reports.empty());
}

// With nothing registered, report lines go to standard error.
TEST(AssertionReportingDeathTest, DefaultWritesLinesToStandardError) {
    // The setter runs in the child process, so this process keeps its hook. The pattern is
    // anchored at both ends and thus covers the entire output, blank lines included.
    EXPECT_EXIT(
        {
            setAssertionLineWriter(nullptr);
            fassertNoTrace(28001, false);
        },
        ::testing::ExitedWithCode(14),
        "^Fatal Assertion 28001\n\n\n\\*\\*\\*aborting after fassert\\(\\) failure\n\n\n$");
}

}  // namespace
}  // namespace telvo
