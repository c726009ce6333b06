#include "telvo/util/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/thread_name.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// How long a call that must stay blocked is watched.
constexpr auto kStaysBlockedWait = 100ms;

// A job that records its thread's name and how often it ran, optionally
// blocks until released, then does what its action says.
class RecordingJob : public BackgroundJob {
public:
    explicit RecordingJob(std::string name, std::function<void()> action = {}, bool selfDelete = false)
        : BackgroundJob(selfDelete), _name(std::move(name)), _action(std::move(action)) {}

    std::string name() const override {
        return _name;
    }
    void run() override {
        threadName = getThreadName();
        runs++;
        started.set_value();
        if (blocked)
            release.get_future().wait();
        if (_action)
            _action();
    }

    std::string threadName = "not run";
    std::atomic<int> runs{0};
    bool blocked = false;
    std::promise<void> started;
    std::promise<void> release;

private:
    const std::string _name;
    const std::function<void()> _action;
};

TEST(BackgroundJobTest, RunsOnAThreadNamedAfterTheJob) {
    RecordingJob job("recordingJob");
    EXPECT_EQ(BackgroundJob::NotStarted, job.currentState());
    job.go();
    EXPECT_TRUE(job.wait(0));
    EXPECT_EQ(BackgroundJob::Done, job.currentState());
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ("recordingJob", job.threadName);
    EXPECT_EQ(1, job.runs);
}

TEST(BackgroundJobTest, EmptyNameLeavesTheThreadUnnamed) {
    RecordingJob job("");
    job.go();
    ASSERT_TRUE(job.wait(0));
    EXPECT_EQ("", job.threadName);
}

TEST(BackgroundJobTest, StartLineIsLoggedAtDebugOne) {
    unittest::LogCapture logs;
    unittest::LogLevel level(1);
    RecordingJob job("debugJob");
    job.go();
    ASSERT_TRUE(job.wait(0));
    EXPECT_EQ(1, logs.count("BackgroundJob starting: debugJob"));
}

TEST(BackgroundJobTest, GoOnARunningJobThrowsAndOnAFinishedOneDoesNothing) {
    RecordingJob job("twiceJob");
    job.blocked = true;
    job.go();
    job.started.get_future().wait();
    EXPECT_TRUE(job.isRunning());
    const auto thrown = unittest::thrownException([&] { job.go(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(17234, thrown->code);
    EXPECT_EQ("backgroundJob already running: twiceJob", thrown->message);

    job.release.set_value();
    ASSERT_TRUE(job.wait(0));
    // go marks a job Running before it returns whenever it starts a thread.
    job.go();
    EXPECT_EQ(BackgroundJob::Done, job.currentState());
    EXPECT_EQ(1, job.runs);
}

TEST(BackgroundJobTest, WaitWithATimeLimitRunsOutWhileTheJobWorks) {
    RecordingJob job("slowJob");
    job.blocked = true;
    job.go();
    EXPECT_FALSE(job.wait(30));
    EXPECT_TRUE(job.isRunning());
    job.release.set_value();
    EXPECT_TRUE(job.wait(10000));
}

TEST(BackgroundJobTest, CancelBeforeGoMeansItNeverRuns) {
    RecordingJob job("cancelledJob");
    EXPECT_TRUE(job.cancel().isOK());
    EXPECT_TRUE(job.wait(1));
    job.go();
    EXPECT_EQ(BackgroundJob::Done, job.currentState());
    EXPECT_EQ(0, job.runs);
    EXPECT_TRUE(job.cancel().isOK());
}

TEST(BackgroundJobTest, CancelOfARunningJobIsRefused) {
    RecordingJob job("busyJob");
    job.blocked = true;
    job.go();
    job.started.get_future().wait();
    const Status status = job.cancel();
    EXPECT_EQ(ErrorCode::IllegalOperation, status.code());
    EXPECT_EQ("Cannot cancel a running BackgroundJob", status.reason());
    job.release.set_value();
    EXPECT_TRUE(job.wait(0));
}

TEST(BackgroundJobTest, EscapingExceptionsAreLoggedAndTheJobStillEnds) {
    const struct {
        const char* what;
        std::function<void()> action;
        std::string line;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("disk on fire"); },
         "backgroundjob throwingJob exception: disk on fire"},
        {"anything else", [] { throw 42; }, "uncaught exception in BackgroundJob throwingJob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unittest::LogCapture logs;
        RecordingJob job("throwingJob", c.action);
        job.go();
        ASSERT_TRUE(job.wait(0));
        EXPECT_EQ(BackgroundJob::Done, job.currentState());
        EXPECT_EQ(1, logs.count(c.line));
    }
}

class SelfDeletingJob : public BackgroundJob {
public:
    explicit SelfDeletingJob(std::promise<std::string>* deleted) : BackgroundJob(true), _deleted(deleted) {}
    ~SelfDeletingJob() override {
        _deleted->set_value(_threadName);
    }
    std::string name() const override {
        return "selfDeleting";
    }
    void run() override {
        _threadName = getThreadName();
    }

private:
    std::promise<std::string>* const _deleted;
    std::string _threadName;
};

TEST(BackgroundJobTest, SelfDeletingJobIsDeletedByItsThread) {
    std::promise<std::string> deleted;
    std::future<std::string> deletedOn = deleted.get_future();
    (new SelfDeletingJob(&deleted))->go();
    ASSERT_EQ(std::future_status::ready, deletedOn.wait_for(10s));
    EXPECT_EQ("selfDeleting", deletedOn.get());
}

TEST(BackgroundJobTest, SelfDeletingJobCannotBeWaitedFor) {
    std::promise<std::string> deleted;
    SelfDeletingJob job(&deleted);
    EXPECT_TRUE(unittest::failsVerify([&] { job.wait(0); }, "!_selfDelete"));
}

TEST(DeadlineTest, DeadlineAfterMillisCarriesIntoSeconds) {
    const auto before = std::chrono::system_clock::now();
    const AbsoluteDeadline deadline = deadlineAfterMillis(2500);
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(deadline.nanoseconds, 0);
    EXPECT_LT(deadline.nanoseconds, 1'000'000'000);
    EXPECT_EQ(0, deadline.nanoseconds % 1000);  // microsecond resolution
    const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::seconds(deadline.seconds) +
                                             std::chrono::nanoseconds(deadline.nanoseconds)));
    EXPECT_GE(at, before + 2500ms - 1us);
    EXPECT_LE(at, after + 2500ms);
}

// ---- periodic tasks

// A task that counts its runs into a shared journal and may sleep or throw.
class JournalTask : public PeriodicTask {
public:
    JournalTask(std::string name, std::vector<std::string>* journal, std::function<void()> action = {})
        : _name(std::move(name)), _journal(journal), _action(std::move(action)) {}

    void doPeriodicWork() override {
        _journal->push_back(_name);
        if (_action)
            _action();
    }
    std::string getTaskName() const override {
        return _name;
    }

private:
    const std::string _name;
    std::vector<std::string>* const _journal;
    const std::function<void()> _action;
};

TEST(PeriodicTaskRunnerTest, TimingLineShowsAtLogOnlyForSlowTasks) {
    std::vector<std::string> journal;
    JournalTask quick("quickTask", &journal);
    JournalTask slow("slowTask", &journal, [] { std::this_thread::sleep_for(10ms); });
    {
        unittest::LogCapture logs;
        PeriodicTaskRunner::runTask(&quick);
        PeriodicTaskRunner::runTask(&slow);
        EXPECT_EQ(0, logs.count("task: quickTask took: "));
        ASSERT_EQ(1u, logs.lines().size());
        const std::string line = logs.lines()[0];
        EXPECT_EQ(0u, line.rfind("task: slowTask took: ", 0)) << line;
        EXPECT_EQ(line.size() - 2, line.rfind("ms")) << line;
    }
    {
        unittest::LogCapture logs;
        unittest::LogLevel level(3);
        PeriodicTaskRunner::runTask(&quick);
        EXPECT_EQ(1, logs.count("task: quickTask took: 0ms"));
    }
    EXPECT_EQ((std::vector<std::string>{"quickTask", "slowTask", "quickTask"}), journal);
}

TEST(PeriodicTaskRunnerTest, FailingTasksAreLogged) {
    const struct {
        const char* what;
        std::function<void()> action;
        std::string line;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("no pool"); }, "task: failing failed: no pool"},
        {"anything else", [] { throw 7; }, "task: failing failed with unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> journal;
        JournalTask task("failing", &journal, c.action);
        unittest::LogCapture logs;
        PeriodicTaskRunner::runTask(&task);
        EXPECT_EQ(1, logs.count(c.line));
    }
}

// A runner of its own with a short cycle: every registered task runs in
// order each cycle, a failing one does not stop the others, a removed one
// leaves a gap that is skipped.
TEST(PeriodicTaskRunnerTest, CycleRunsTasksInOrderAndSkipsRemovedOnes) {
    constexpr unsigned kCycleMillis = 5;
    constexpr std::size_t kCyclesWanted = 3;
    PeriodicTaskRunner runner(kCycleMillis);
    std::vector<std::string> journal;  // written by the runner's thread only
    std::atomic<int> cycles{0};
    JournalTask first("first", &journal, [] { throw std::runtime_error("always"); });
    JournalTask removed("removed", &journal);
    JournalTask last("last", &journal, [&] { cycles++; });
    runner.addTask(&first);
    runner.addTask(&removed);
    runner.addTask(&last);
    runner.removeTask(&removed);
    runner.removeTask(&removed);  // no longer there: nothing happens

    unittest::LogCapture logs;
    runner.go();
    EXPECT_TRUE(unittest::waitUntil([&] { return cycles >= static_cast<int>(kCyclesWanted); }, 30s));
    ASSERT_TRUE(runner.stop(0).isOK());
    EXPECT_EQ(BackgroundJob::Done, runner.currentState());

    ASSERT_GE(journal.size(), 2 * kCyclesWanted);
    ASSERT_EQ(0u, journal.size() % 2);
    for (std::size_t i = 0; i < journal.size(); i += 2) {
        EXPECT_EQ("first", journal[i]);
        EXPECT_EQ("last", journal[i + 1]);
    }
    EXPECT_EQ(static_cast<int>(journal.size() / 2), logs.count("task: first failed: always"));
}

// The stop flag is set under the runner's mutex, which a cycle holds while its
// tasks run, so a stop waits for the cycle first; the grace period measures
// what follows. A runner whose loop does not end shows the expiry.
class UnendingRunner : public PeriodicTaskRunner {
public:
    explicit UnendingRunner(std::shared_future<void> released) : _released(std::move(released)) {}
    void run() override {
        _released.wait();
    }

private:
    const std::shared_future<void> _released;
};

TEST(PeriodicTaskRunnerTest, StopPastTheGracePeriodLeavesTheRunner) {
    std::promise<void> release;
    UnendingRunner runner(release.get_future().share());
    runner.go();

    const Status status = runner.stop(30);
    EXPECT_EQ(ErrorCode::ExceededTimeLimit, status.code());
    EXPECT_EQ("Grace period expired while waiting for PeriodicTasks to terminate", status.reason());
    EXPECT_TRUE(runner.isRunning());

    release.set_value();
    EXPECT_TRUE(runner.stop(0).isOK());
}

TEST(PeriodicTaskRunnerTest, StopWaitsForTheRunningCycle) {
    PeriodicTaskRunner runner(1);
    std::vector<std::string> journal;
    std::promise<void> entered;
    std::promise<void> mayFinish;
    std::atomic<bool> first{true};
    JournalTask slow("slowCycle", &journal, [&] {
        if (first.exchange(false)) {
            entered.set_value();
            mayFinish.get_future().wait();
        }
    });
    runner.addTask(&slow);
    runner.go();
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { return runner.stop(10000); });
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(kStaysBlockedWait));
    mayFinish.set_value();
    EXPECT_TRUE(stopped.get().isOK());
    // The slow cycle ran to its end; whether the runner took its lock for
    // one more cycle before the stop got it is up to the scheduler. A
    // successful stop means the runner's loop has ended, so nothing runs
    // any more.
    EXPECT_EQ(BackgroundJob::Done, runner.currentState());
    EXPECT_GE(journal.size(), 1u);
}

// The process-wide runner is created once and destroyed for good, so each of
// these runs in a child process of its own.
class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

#define EXPECT_IN_CHILD(statements)                                                        \
    EXPECT_EXIT(                                                                           \
        {                                                                                  \
            statements;                                                                    \
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                             \
        },                                                                                 \
        ::testing::ExitedWithCode(0), "")

TEST_F(ProcessRunnerTest, StopWithoutARunnerChangesNothing) {
    EXPECT_IN_CHILD({
        EXPECT_TRUE(PeriodicTask::stopRunner(0).isOK());
        std::vector<std::string> journal;
        JournalTask task("later", &journal);
        // The task created a runner: it can be started once.
        PeriodicTask::startRunner();
        const auto thrown = unittest::thrownException([] { PeriodicTask::startRunner(); });
        EXPECT_TRUE(thrown && thrown->code == 17234 &&
                    thrown->message == "backgroundJob already running: PeriodicTaskRunner");
        EXPECT_TRUE(PeriodicTask::stopRunner(10000).isOK());
    });
}

TEST_F(ProcessRunnerTest, StopOfANeverStartedRunnerEndsItForGood) {
    EXPECT_IN_CHILD({
        std::vector<std::string> journal;
        auto registered = std::make_unique<JournalTask>("registered", &journal);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(PeriodicTask::stopRunner(0).isOK());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        registered.reset();  // touches no runner
        JournalTask afterwards("afterwards", &journal);
        PeriodicTask::startRunner();
        PeriodicTask::startRunner();  // no runner any more: nothing to start twice
        EXPECT_TRUE(PeriodicTask::stopRunner(0).isOK());
        EXPECT_TRUE(journal.empty());
    });
}

}  // namespace
}  // namespace telvo
