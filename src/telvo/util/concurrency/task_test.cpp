/*
 * Runs tasks and servers on threads of their own and checks their passes, the order of queued
 * functions, the logged failures and the queue warning. Tests follow progress through promises or
 * through callAndWait, which returns after the functions the same thread sent earlier have run, so
 * their results can then be read without a lock. Servers outlive the tests that start them, so a
 * queued function that captures a test's locals must finish before that test returns.
 */
#include "telvo/util/concurrency/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/unittest/log_capture.h"
#include "telvo/foundation/thread_name.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// Counts its passes and reports them when it deletes itself. A pass may throw
// or end the repetition.
class CountingTask : public task::Task {
public:
    CountingTask(std::promise<std::vector<std::string>>* finished, int stopAfter)
        : _finished(finished), _stopAfter(stopAfter) {}
    // Fulfilling the promise here, not in the last pass, makes a ready future proof that the task
    // has ended its loop and deleted itself.
    ~CountingTask() override {
        _finished->set_value(_events);
    }
    std::string name() const override {
        return "countingTask";
    }

private:
    void setUp() override {
        // The thread name shows that setUp ran on the task's thread and not on the one that called
        // begin.
        _events.push_back("setUp on " + getThreadName());
    }
    void doWork() override {
        const int pass = ++_passes;
        _events.push_back("pass " + std::to_string(pass));
        // Passes count from 1, so a _stopAfter of 0 matches no pass and leaves the end to the
        // repeat setting.
        if (pass == _stopAfter)
            stopRepeating();
        // Thrown after the event is recorded, so a failing pass still shows up in the list.
        if (pass == 2)
            throw std::runtime_error("second pass fails");
    }

    std::promise<std::vector<std::string>>* const _finished;
    const int _stopAfter;
    int _passes = 0;
    std::vector<std::string> _events;
};

// Starts a task that frees itself, hence the new without a delete, and returns its events. After a
// timeout, get still blocks until the destructor has set the promise, which lives on this stack.
std::vector<std::string> runTask(unsigned repeatMillis, int stopAfter) {
    std::promise<std::vector<std::string>> finished;
    auto events = finished.get_future();
    (new CountingTask(&finished, stopAfter))->begin(repeatMillis);
    EXPECT_EQ(std::future_status::ready, events.wait_for(30s));
    return events.get();
}

TEST(TaskTest, BeginWithoutAPauseRunsOnePass) {
    EXPECT_EQ((std::vector<std::string>{"setUp on countingTask", "pass 1"}), runTask(0, 0));
}

TEST(TaskTest, RepeatsUntilStoppedAndAFailingPassDoesNotEndIt) {
    // Pass 2 throws and the loop carries on; pass 4 sets the pause to 0, which run reads after the
    // pass and takes as the end.
    EXPECT_EQ((std::vector<std::string>{"setUp on countingTask", "pass 1", "pass 2", "pass 3", "pass 4"}),
              runTask(2, 4));
}

// A server whose start is recorded; servers never end, so each test makes
// its own and leaves it running.
class RecordingServer : public task::Server {
public:
    explicit RecordingServer(const std::string& name) : Server(name) {}
    std::atomic<int> starts{0};

private:
    void onStart() override {
        starts++;
    }
};

// The server is not freed: its loop has no end, so its thread uses the object for as long as the
// process lives.
RecordingServer* startServer(const std::string& name) {
    auto* server = new RecordingServer(name);
    server->begin();
    return server;
}

TEST(TaskServerTest, RunsSentFunctionsInOrderOnItsThread) {
    RecordingServer* server = startServer("orderServer");
    std::vector<std::string> ran;  // touched by the server thread only until callAndWait returns
    for (int i = 0; i < 20; ++i)
        server->send([&ran, i] { ran.push_back(std::to_string(i)); });
    std::string threadName;
    // Queued behind the 20 functions, so its return means that they have all run and that ran may
    // be read here.
    server->callAndWait([&] { threadName = getThreadName(); });
    EXPECT_EQ("orderServer", threadName);
    ASSERT_EQ(20u, ran.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(std::to_string(i), ran[i]);
    // The serving loop runs inside a single doWork pass that does not return, so onStart is called
    // once however many functions are served.
    EXPECT_EQ(1, server->starts);
}

TEST(TaskServerTest, RequeuedFunctionRunsAgainAfterThoseQueuedBefore) {
    RecordingServer* server = startServer("requeueServer");
    std::vector<std::string> ran;  // the server thread's until lastRun is set
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> lastRun;
    // Holds the server thread until all three functions are queued; otherwise "again" could run
    // and requeue itself before "a" and "b" were sent. The queue then goes from again, a, b to a,
    // b, again, and the last two runs follow each other because nothing else is waiting.
    server->send([released] { released.wait(); });
    int runs = 0;
    server->send([&] {
        ran.push_back("again");
        if (++runs < 3)
            server->requeueCurrent();
        else
            lastRun.set_value();
    });
    server->send([&] { ran.push_back("a"); });
    server->send([&] { ran.push_back("b"); });
    release.set_value();
    ASSERT_EQ(std::future_status::ready, lastRun.get_future().wait_for(30s));
    EXPECT_EQ((std::vector<std::string>{"again", "a", "b", "again", "again"}), ran);
}

TEST(TaskServerTest, FailingFunctionsAreLoggedAndTheServerGoesOn) {
    // At 900 characters it exceeds the limit of 800 for thrown C texts, so "?" is logged in its
    // place. Static storage keeps the thrown pointer valid in the handler and lets the lambda use
    // the text without a capture.
    static const std::string kLongText(900, 'x');
    const struct {
        const char* what;
        std::function<void()> f;
        std::string line;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("bad op"); },
         "Server::doWork task:failServer exception:bad op"},
        {"C text", [] { throw "lost heartbeat"; },
         "Server::doWork task:failServer unknown c exception:lost heartbeat"},
        {"long C text", [] { throw kLongText.c_str(); },
         "Server::doWork task:failServer unknown c exception:?"},
        {"null C text", [] { throw static_cast<const char*>(nullptr); },
         "Server::doWork task:failServer unknown c exception:?"},
        {"anything else", [] { throw 5; }, "Server::doWork unknown exception task:failServer"},
        {"empty function", std::function<void()>(), "Server::doWork task:failServer exception:bad_function_call"},
    };
    RecordingServer* server = startServer("failServer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unittest::LogCapture logs;
        server->send(c.f);
        bool ranAfter = false;
        // Serves as a barrier as well as a check: once it returns, the failure of the function
        // sent before it has been logged. It logs nothing itself, so exactly one line is expected.
        server->callAndWait([&] { ranAfter = true; });
        EXPECT_TRUE(ranAfter);
        EXPECT_EQ((std::vector<std::string>{c.line}), logs.lines());
    }
}

TEST(TaskServerTest, CallAndWaitHandsAFailureBackToTheCaller) {
    RecordingServer* server = startServer("callServer");
    unittest::LogCapture logs;
    // The caller gets the original exception type, while the serving loop receives a
    // HandedBackFailure, which it drops without logging. That keeps the count below at 1.
    EXPECT_THROW(server->callAndWait([] { throw std::runtime_error("refused"); }), std::runtime_error);
    int answer = 0;
    server->callAndWait([&] { answer = 42; });
    EXPECT_EQ(42, answer);
    // The server logs the failure before it releases the caller.
    EXPECT_EQ(1, logs.count("Server::doWork task:callServer exception:refused"));
}

// The warning is rate-limited per process, so the test runs in a child of
// its own.
TEST(TaskServerTest, LongQueueIsReportedButKept) {
    // This style runs the test binary again for the child, so the child starts without the server
    // threads left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RecordingServer* server = startServer("busyServer");
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            std::promise<void> taken;
            server->send([&taken, released] {
                // Tells the test that this function has left the queue and occupies the thread.
                // The queue is then empty, so 1023 sends stay below the limit and the next one,
                // making 1024, sets off the warning.
                taken.set_value();
                released.wait();
            });
            taken.get_future().wait();

            unittest::LogCapture logs;
            std::atomic<int> ran{0};
            for (int i = 0; i < 1023; ++i)
                server->send([&ran] { ran++; });
            EXPECT_EQ(0, logs.count("d.size() < 1024"));
            server->send([&ran] { ran++; });
            EXPECT_EQ(1, logs.count("warning assertion failure d.size() < 1024"));
            release.set_value();
            server->callAndWait([] {});
            EXPECT_EQ(1024, ran);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
