/*
 * Runs log statements against the process's global domain, with its console appender swapped for a
 * recorder, and checks which events arrive, in what order and with what content. A statement
 * delivers when its temporary builder is destroyed at the semicolon, so an expectation on the next
 * line already sees the event. The fixture puts back the appender, the minimum severity and the
 * date formatter. The thread name and the stream cache are not reset: once a test has enabled the
 * cache, it stays on for those that follow.
 */
#include "telvo/logger/logstream_builder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/status.h"
#include "telvo/logger/log.h"
#include "telvo/logger/message_event_encoders.h"
#include "telvo/logger/recording_appender_test_support.h"

namespace telvo {
namespace {

using logger::LogSeverity;
using logger::RecordingAppender;

// A constant in place of the date lets whole details lines be compared exactly.
std::string fixedDate(Date_t) {
    return "DATE";
}

class RecordingTee : public logger::Tee {
public:
    void write(const std::string& line) override {
        // The copy is needed: the builder passes a temporary string that is gone once write
        // returns.
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Throws instead of returning a bad Status, to reach the catch-all in the builder's destructor.
class ThrowingAppender : public logger::Appender<logger::MessageEventEphemeral> {
public:
    Status append(const logger::MessageEventEphemeral&) override {
        throw std::runtime_error("sink broke");
    }
};

// Replaces the global domain's console appender by a recording one for the
// length of a test, with a fixed date text and the thread named "tester".
class LogstreamBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        _domain = logger::globalLogDomain();
        _savedMinimum = _domain->getMinimumLoggedSeverity();
        // Handle 0 is the console appender; the fixture owns it until TearDown hands it back.
        _savedConsole = _domain->detachAppender(0);
        auto recorder = std::make_unique<RecordingAppender>();
        // The domain takes ownership on the next line, so this pointer is good only until TearDown
        // detaches the recorder.
        recorded = recorder.get();
        _recorderHandle = _domain->attachAppender(std::move(recorder));
        _savedFormatter = logger::getDateFormatter();
        logger::setDateFormatter(&fixedDate);
        setThreadName("tester");
    }

    void TearDown() override {
        // The recorder leaves before the console appender returns, since the next SetUp looks for
        // the console at handle 0 again.
        _domain->detachAppender(_recorderHandle);
        _domain->attachAppender(std::move(_savedConsole));
        _domain->setMinimumLoggedSeverity(_savedMinimum);
        logger::setDateFormatter(_savedFormatter);
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const logger::RecordedEvent& event : recorded->events) {
            result.push_back(event.message);
        }
        return result;
    }

    void setMinimum(LogSeverity severity) {
        _domain->setMinimumLoggedSeverity(severity);
    }

    RecordingAppender* recorded = nullptr;

private:
    logger::MessageLogDomain* _domain = nullptr;
    LogSeverity _savedMinimum = LogSeverity::Log();
    std::unique_ptr<logger::MessageLogDomain::EventAppender> _savedConsole;
    logger::MessageLogDomain::AppenderHandle _recorderHandle = 0;
    logger::DateFormatter _savedFormatter = nullptr;
};

TEST_F(LogstreamBuilderTest, NothingStreamedWritesNothing) {
    // No value reaches these two builders, so no stream is made and the destructor returns without
    // delivering. A label alone does not count as text.
    log();
    LOG(LabeledLevel("pcursor", 0));
    EXPECT_TRUE(recorded->events.empty());
    // An empty string is still a value: streaming it makes the stream, so an event with an empty
    // message goes out.
    log() << "";
    EXPECT_EQ(messages(), (std::vector<std::string>{""}));
}

TEST_F(LogstreamBuilderTest, StatementFormsSetSeverityThreadNameAndDate) {
    struct Case {
        LogstreamBuilder (*form)();
        int severity;
    };
    const Case cases[] = {
        {&log, 0}, {&warning, -2}, {&error, -3}, {&severe, -4}, {&logWithContext, 0},
    };
    for (const Case& c : cases) {
        recorded->events.clear();
        // The event takes its date when the builder is destroyed, at the end of the logging
        // statement, so the two clock readings bracket it.
        const unsigned long long before = curTimeMillis64();
        c.form() << "text " << 42;
        const unsigned long long after = curTimeMillis64();
        ASSERT_EQ(recorded->events.size(), 1u);
        const logger::RecordedEvent& event = recorded->events[0];
        EXPECT_EQ(event.severity, c.severity);
        EXPECT_EQ(event.contextName, "tester");
        EXPECT_EQ(event.message, "text 42");
        EXPECT_GE(event.date.millis, before);
        EXPECT_LE(event.date.millis, after);
    }
}

TEST_F(LogstreamBuilderTest, StreamsValuesInTheirTextForms) {
    // The large number is 2^64 - 1, which would print as -1 if it were treated as signed.
    // std::endl puts a newline into the message itself, hence the one in the expected text.
    log() << 'c' << std::string(" s ") << static_cast<unsigned long long>(18446744073709551615ULL) << ' '
          << -7 << std::endl;
    log() << Status(ErrorCode::BadValue, "r", 17268) << " / " << StringData("slice");
    // The flag holds for later values of the same statement: 255 prints as ff and 16 as 10.
    log() << std::hex << 255 << " stays hex: " << 16;
    EXPECT_EQ(messages(), (std::vector<std::string>{"c s 18446744073709551615 -7\n",
                                                    "BadValue r / slice", "ff stays hex: 10"}));
}

TEST_F(LogstreamBuilderTest, DocumentsAndElementsInTheirOneLineTextForms) {
    BSONObjBuilder builder;
    builder.append("a", 1);
    builder.append("s", "x");
    BSONObj document = builder.obj();
    // An element prints with its field name, so the first one gives "a: 1" and not just 1.
    log() << document << " | " << document.firstElement();
    EXPECT_EQ(messages(), (std::vector<std::string>{"{ a: 1, s: \"x\" } | a: 1"}));
}

TEST_F(LogstreamBuilderTest, FormatFlagsEndWithTheStatementWhenStreamsAreReused) {
    LogstreamBuilder::enableStreamCache();
    // With the cache on, the next statement on this thread reuses this stream. Without the reset
    // in between, its 255 would print as 0xff too.
    log() << std::hex << std::showbase << 255;
    log() << 255 << ' ' << 1.5;
    EXPECT_EQ(messages(), (std::vector<std::string>{"0xff", "255 1.5"}));
}

TEST_F(LogstreamBuilderTest, LabeledLevelPutsTheLabelFirst) {
    setMinimum(LogSeverity::Debug(1));
    LOG(LabeledLevel("pcursor", 1)) << "abc";
    // Level 1 is enabled here, yet nothing is streamed, so no second event appears.
    LOG(LabeledLevel("pcursor", 1));
    EXPECT_EQ(messages(), (std::vector<std::string>{"pcursor abc"}));
    EXPECT_EQ(recorded->events[0].severity, 1);
}

TEST_F(LogstreamBuilderTest, DebugStatementsBelowTheMinimumAreNotEvaluated) {
    int evaluations = 0;
    auto counted = [&evaluations] { return ++evaluations; };

    // The starting minimum admits neither level, so the operands to the right are not run and the
    // counter stays at 0.
    LOG(1) << counted();
    LOG(LabeledLevel("x", 2)) << counted();
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(recorded->events.empty());

    setMinimum(LogSeverity::Debug(1));
    // With the minimum at 1, levels 1 and 0 pass and level 2 does not, so counted() runs once and
    // supplies the 1 in "v1".
    LOG(1) << "v" << counted();
    LOG(2) << counted();
    LOG(0) << "plain";
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"v1", "plain"}));
    EXPECT_EQ(recorded->events[0].severity, 1);
    EXPECT_EQ(globalLogLevel(), 1);
}

TEST_F(LogstreamBuilderTest, TeeGetsTheDetailsLineAndALaterTeeReplacesIt) {
    RecordingTee first;
    RecordingTee second;
    // A tee is only remembered when streamed in; the line is encoded at the end of the statement.
    // It therefore gets text streamed before it, and the last tee set is the one served.
    warning() << &first << "to the ring" << &second;
    EXPECT_TRUE(first.lines.empty());
    EXPECT_EQ(second.lines, (std::vector<std::string>{"DATE [tester] warning: to the ring\n"}));
    // Appenders receive the bare message; date, thread name and severity are added by an encoder,
    // here for the tee.
    EXPECT_EQ(messages(), (std::vector<std::string>{"to the ring"}));
}

TEST_F(LogstreamBuilderTest, FailingSinksDoNotDisturbTheCaller) {
    recorded->result = Status(ErrorCode::LogWriteFailed, "full");
    RecordingTee tee;
    // The builder ignores the Status that append returns and serves the tee afterwards, so a
    // failed append does not cost the tee its line.
    log() << &tee << "still teed";
    EXPECT_EQ(tee.lines, (std::vector<std::string>{"DATE [tester] still teed\n"}));

    auto throwing = logger::globalLogDomain()->attachAppender(std::make_unique<ThrowingAppender>());
    recorded->result = Status::OK();
    // The exception is raised inside the builder's destructor and has to be caught there:
    // destructors are noexcept by default, so one that escaped would end the process.
    EXPECT_NO_THROW(log() << "thrown away");
    logger::globalLogDomain()->detachAppender(throwing);
}

int loggingValue() {
    log() << "inner";
    return 7;
}

TEST_F(LogstreamBuilderTest, NestedStatementsBothArriveInnerFirst) {
    LogstreamBuilder::enableStreamCache();
    // The outer builder already holds its stream when loggingValue() runs, so the inner statement
    // needs another. The inner one finishes first and caches its stream; the outer one then finds
    // the cache taken and frees its own.
    log() << "outer " << loggingValue();
    log() << "after";
    EXPECT_EQ(messages(), (std::vector<std::string>{"inner", "outer 7", "after"}));
}

TEST_F(LogstreamBuilderTest, CopyKeepsDomainContextSeverityAndBase) {
    {
        LogstreamBuilder original(logger::globalLogDomain(), "ctx", LogSeverity::Warning());
        original.setBaseMessage("base");
        // Allowed because the original has neither stream nor tee yet. It never gets a value, so
        // only the copy delivers an event.
        LogstreamBuilder copy(original);
        copy << "text";
    }
    ASSERT_EQ(recorded->events.size(), 1u);
    EXPECT_EQ(recorded->events[0].message, "base text");
    EXPECT_EQ(recorded->events[0].contextName, "ctx");
    EXPECT_EQ(recorded->events[0].severity, -2);
}

TEST_F(LogstreamBuilderTest, CopyAfterStreamingAborts) {
    // The block runs in a child process, so the abort in the copy constructor ends that child and
    // not the test run.
    EXPECT_EXIT(
        {
            LogstreamBuilder original(logger::globalLogDomain(), "ctx", LogSeverity::Log());
            original << "already holds text";
            LogstreamBuilder copy(original);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace telvo
