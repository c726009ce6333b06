// ClientThread: runs a callable on a thread of its own that has a client
// record, so that lock tests can watch whether a request is granted or
// waits. Every wait here is bounded; a thread still blocked when its
// ClientThread is destroyed ends the test binary instead of hanging it.
// For tests only; each object is used by the thread that made it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "telvo/db/operation/client.h"
#include "telvo/logger/appender.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/message_event.h"
#include "telvo/logger/message_log_domain.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo::unittest {

using namespace std::chrono_literals;

// Long enough that a grant that should happen does; a test only waits this
// long when it is failing.
constexpr auto kGrantLimit = kBoundedWait;
// How long a request is watched to be still waiting.
constexpr auto kStillWaiting = 150ms;

// A one-shot signal between test threads.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lk(_mutex);
        _open = true;
        _cv.notify_all();
    }
    // Whether it opened within the limit.
    bool wait(std::chrono::milliseconds limit = kGrantLimit) {
        std::unique_lock<std::mutex> lk(_mutex);
        return _cv.wait_for(lk, limit, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

class ClientThread {
public:
    explicit ClientThread(std::function<void()> body, const char* name = "locktest")
        : _thread([this, body = std::move(body), name] {
              Client::initThread(name);
              try {
                  body();
              } catch (...) {
                  _error = std::current_exception();
              }
              Client::detachThread("");
              _done.open();
          }) {}

    ~ClientThread() {
        if (!_done.wait()) {
            std::fputs("ClientThread: a lock request never returned\n", stderr);
            std::abort();
        }
        _thread.join();
    }

    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    // Whether the body returned within the limit.
    bool finishes(std::chrono::milliseconds limit = kGrantLimit) {
        return _done.wait(limit);
    }
    bool stillRunning() {
        return !_done.wait(kStillWaiting);
    }
    // Rethrows what the body threw, once it finished.
    void rethrow() {
        if (_error)
            std::rethrow_exception(_error);
    }

private:
    Gate _done;
    std::exception_ptr _error;
    std::thread _thread;
};

// A thread that takes something, reports it granted, holds it until told
// and then gives it back. take returns the hold; destroying the hold gives
// back what was taken.
class HoldingThread {
public:
    using Take = std::function<std::shared_ptr<void>()>;

    explicit HoldingThread(Take take)
        : _thread([this, take = std::move(take)] {
              std::shared_ptr<void> held = take();
              _granted.open();
              _release.wait();
          }) {}
    ~HoldingThread() {
        _release.open();
    }
    HoldingThread(const HoldingThread&) = delete;
    HoldingThread& operator=(const HoldingThread&) = delete;

    bool granted(std::chrono::milliseconds limit = kGrantLimit) {
        return _granted.wait(limit);
    }
    bool waiting() {
        return !_granted.wait(kStillWaiting);
    }
    void release() {
        _release.open();
    }
    bool released() {
        return _thread.finishes();
    }

private:
    Gate _granted, _release;
    ClientThread _thread;
};

// Checks that the second request was granted while the first was held
// (alongside), or else that it waited until the first let go.
inline void expectGrantedAlongside(HoldingThread& first, HoldingThread& second, bool alongside) {
    if (alongside) {
        EXPECT_TRUE(second.granted());
        return;
    }
    EXPECT_TRUE(second.waiting());
    first.release();
    EXPECT_TRUE(second.granted());
}

// Gives the test's own thread a client for the life of the object.
class ClientScope {
public:
    explicit ClientScope(const char* name = "locktest") {
        Client::initThread(name);
    }
    ~ClientScope() {
        Client::detachThread("");
    }
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;
};

// Copies every log line to standard error, where a death test reads the
// dying child's output, for the life of the fixture.
class LogToStderrTest : public ::testing::Test {
protected:
    void SetUp() override {
        _toStderr = std::make_unique<LogToStderr>();
    }
    void TearDown() override {
        _toStderr.reset();
    }

private:
    std::unique_ptr<LogToStderr> _toStderr;
};

}  // namespace telvo::unittest
