/*
 * Checks the domain's filtering, slot handling, failure handling and locking through its public
 * interface. Recording appenders serve as sinks: they note what reaches them and can be given a
 * status to return. An attached appender belongs to the domain, so a test inspects it through a
 * raw pointer kept from before the move, or after detaching it. One test runs real logging threads
 * against attach and detach, and another expects the process to die.
 */
#include "telvo/logger/message_log_domain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "telvo/logger/recording_appender_test_support.h"

namespace telvo::logger {
namespace {

// The events carry Log severity, but append does not look at it, so their delivery depends on the
// attached appenders alone.
MessageEventEphemeral domainEvent(StringData message) {
    return MessageEventEphemeral(Date_t(0), LogSeverity::Log(), "", message);
}

TEST(MessageLogDomain, ShouldLogAgainstTheMinimum) {
    struct Case {
        LogSeverity minimum;
        LogSeverity severity;
        bool logged;
    };
    // A smaller severity number is more serious and equality passes. With a minimum of Debug(2),
    // Debug(1) and Debug(2) are logged while Debug(3) is not; a minimum of Warning lets Error
    // through and holds Info back.
    const Case cases[] = {
        {LogSeverity::Log(), LogSeverity::Severe(), true},
        {LogSeverity::Log(), LogSeverity::Info(), true},
        {LogSeverity::Log(), LogSeverity::Log(), true},
        {LogSeverity::Log(), LogSeverity::Debug(1), false},
        {LogSeverity::Debug(2), LogSeverity::Debug(1), true},
        {LogSeverity::Debug(2), LogSeverity::Debug(2), true},
        {LogSeverity::Debug(2), LogSeverity::Debug(3), false},
        {LogSeverity::Debug(3), LogSeverity::Debug(4), false},
        {LogSeverity::Warning(), LogSeverity::Info(), false},
        {LogSeverity::Warning(), LogSeverity::Error(), true},
    };
    for (const Case& c : cases) {
        MessageLogDomain domain;
        domain.setMinimumLoggedSeverity(c.minimum);
        EXPECT_EQ(domain.shouldLog(c.severity), c.logged)
            << "minimum " << c.minimum.toInt() << " severity " << c.severity.toInt();
    }
}

TEST(MessageLogDomain, StartsAtLogWithoutAppendersAndWithoutAbort) {
    MessageLogDomain domain;
    EXPECT_EQ(domain.getMinimumLoggedSeverity(), LogSeverity::Log());
    EXPECT_FALSE(domain.abortsOnFailure());
    // With no slots the delivery loop never runs, so append falls through to its OK result.
    EXPECT_TRUE(domain.append(domainEvent("nobody listens")).isOK());
}

TEST(MessageLogDomain, FreedSlotIsReusedAndOrderFollowsSlots) {
    // Declared before the domain because the appenders are given its address: locals are destroyed
    // in reverse order, so the vector outlives them.
    std::vector<std::string> calls;
    MessageLogDomain domain;
    EXPECT_EQ(domain.attachAppender(std::make_unique<RecordingAppender>(&calls, "A")), 0u);
    EXPECT_EQ(domain.attachAppender(std::make_unique<RecordingAppender>(&calls, "B")), 1u);
    EXPECT_EQ(domain.attachAppender(std::make_unique<RecordingAppender>(&calls, "C")), 2u);
    // Leaves a null in slot 1. D therefore gets handle 1 instead of 3, and is called between A and
    // C although it was attached last.
    EXPECT_NE(domain.detachAppender(1), nullptr);
    EXPECT_EQ(domain.attachAppender(std::make_unique<RecordingAppender>(&calls, "D")), 1u);

    EXPECT_TRUE(domain.append(domainEvent("x")).isOK());
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "D", "C"}));
}

TEST(MessageLogDomain, DetachGivesTheAppenderBackOnce) {
    MessageLogDomain domain;
    for (int i = 0; i < 3; ++i) {
        domain.attachAppender(std::make_unique<RecordingAppender>());
    }
    // Three attachments fill slots 0 to 2, which makes 3 the first handle out of range.
    EXPECT_THROW(domain.detachAppender(3), std::out_of_range);
    std::unique_ptr<Appender<MessageEventEphemeral>> detached = domain.detachAppender(1);
    ASSERT_NE(detached, nullptr);
    // The slot still exists, but the first detach moved its pointer out, so this call returns null
    // and does not throw.
    EXPECT_EQ(domain.detachAppender(1), nullptr);

    // The detached appender no longer receives events.
    domain.append(domainEvent("after detach"));
    EXPECT_TRUE(static_cast<RecordingAppender*>(detached.get())->events.empty());
}

// Counts its events; an event that arrives once the domain has handed it
// back is counted apart.
class DetachWatchingAppender : public Appender<MessageEventEphemeral> {
public:
    Status append(const MessageEventEphemeral&) override {
        // Keeps a thread inside the appender long enough for a detach to be attempted in the
        // middle of an append. The flag is read after the pause, so an append still running once
        // the flag is set counts as late.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        (handedBack.load() ? lateEvents : events).fetch_add(1);
        return Status::OK();
    }
    // Written by the test thread while logging threads may read it, so it has to be atomic.
    std::atomic<bool> handedBack{false};
    std::atomic<int> events{0};
    std::atomic<int> lateEvents{0};
};

// Detaching takes the exclusive lock, which is granted only when no append holds the shared one;
// appends that start afterwards find a null slot. A watcher must therefore see no event once
// detachAppender has returned. If append ran without the lock, a thread could still be inside the
// watcher at that point and would raise lateEvents.
TEST(MessageLogDomain, AppendersComeAndGoWhileOtherThreadsLog) {
    MessageLogDomain domain;
    // Stays in slot 0 for the whole test, so the loggers have an appender to call between rounds
    // too. Each round then attaches into slot 1 and frees it again, and the list never grows
    // beyond two slots.
    domain.attachAppender(std::make_unique<DetachWatchingAppender>());
    std::atomic<bool> logging{true};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t) {
        loggers.emplace_back([&] {
            // The yields leave the exclusive side of the lock its turn, and
            // the bound ends the logging even where they do not.
            for (int i = 0; i < 200000 && logging.load(); ++i) {
                domain.append(domainEvent("from another thread"));
                std::this_thread::yield();
            }
        });
    }
    int late = 0;
    for (int round = 0; round < 100; ++round) {
        const MessageLogDomain::AppenderHandle handle = domain.attachAppender(std::make_unique<DetachWatchingAppender>());
        // The loggers meet the new appender, then it goes.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::unique_ptr<Appender<MessageEventEphemeral>> back = domain.detachAppender(handle);
        auto* const watcher = static_cast<DetachWatchingAppender*>(back.get());
        watcher->handedBack = true;
        // An append already inside the appender would land now.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Must be read here: back deletes the watcher at the end of the round.
        late += watcher->lateEvents.load();
    }
    logging = false;
    // The threads use the domain and the flag by reference, so they must finish before these
    // locals are destroyed. Destroying a std::thread that is still joinable would also terminate
    // the process.
    for (std::thread& logger : loggers)
        logger.join();
    EXPECT_EQ(0, late) << "events reached appenders already handed back";
}

TEST(MessageLogDomain, FirstFailureStopsDeliveryAndIsReturned) {
    MessageLogDomain domain;
    auto failing = std::make_unique<RecordingAppender>();
    failing->result = Status(ErrorCode::LogWriteFailed, "disk full");
    auto later = std::make_unique<RecordingAppender>();
    // Ownership moves to the domain below; this pointer stays usable for as long as the domain
    // holds the appender.
    RecordingAppender* laterView = later.get();
    domain.attachAppender(std::move(failing));
    domain.attachAppender(std::move(later));

    // The failing appender sits in slot 0, so append returns its status before it gets to slot 1.
    Status status = domain.append(domainEvent("lost"));
    EXPECT_EQ(status.code(), ErrorCode::LogWriteFailed);
    EXPECT_EQ(status.reason(), "disk full");
    EXPECT_TRUE(laterView->events.empty());
}

// The statement runs in a child process, so the abort does not end the test run. googletest runs
// suites whose names end in DeathTest ahead of the others, and so before the test that starts
// threads.
TEST(MessageLogDomainDeathTest, FailureAbortsWhenAskedTo) {
    EXPECT_EXIT(
        {
            MessageLogDomain domain;
            auto failing = std::make_unique<RecordingAppender>();
            failing->result = Status(ErrorCode::LogWriteFailed, "disk full");
            domain.attachAppender(std::move(failing));
            domain.setAbortOnFailure(true);
            domain.append(domainEvent("fatal"));
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(MessageLogDomain, ClearDeletesEveryAppender) {
    MessageLogDomain domain;
    domain.attachAppender(std::make_unique<RecordingAppender>());
    domain.attachAppender(std::make_unique<RecordingAppender>());
    domain.clearAppenders();
    // Had the two appenders stayed, the new one would have been given handle 2.
    EXPECT_EQ(domain.attachAppender(std::make_unique<RecordingAppender>()), 0u);
}

}  // namespace
}  // namespace telvo::logger
