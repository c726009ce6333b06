// task::Task: a self-deleting background job that calls doWork once, or over
// and over with a pause between passes until shutdown; task::Server: a task
// whose work is a queue of functions that its one thread runs in order, for
// as long as the process lives.
//
// Ownership: a task deletes itself when its loop ends, so after begin the
// starter must not delete it; a server's loop never ends and its object is
// never freed. Thread-safety: any thread may send functions to a server and
// call callAndWait (except the server's own thread, which would wait for
// itself); requeueCurrent is for the function running on the server thread.
// An exception that escapes a pass or a queued function is logged (a pass's
// silently) and the thread goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>

#include "telvo/util/background.h"
#include "telvo/foundation/mutex.h"

namespace telvo::task {

class Task : public BackgroundJob {
public:
    // Sets the pause between passes (0: one pass only) and starts the thread.
    void begin(unsigned repeatMillis = 0);

    // The loop ends after the current pass.
    void stopRepeating() {
        _repeatMillis = 0;
    }

protected:
    Task();

    // Called once on the task's thread before the first pass.
    virtual void setUp() {}
    // One pass of work.
    virtual void doWork() = 0;

private:
    void run() final;

    unsigned n = 0;  // passes started
    std::atomic<unsigned> _repeatMillis{0};
};

class Server : public Task {
public:
    // The name is the server's thread name.
    explicit Server(const std::string& name);

    std::string name() const override {
        return _name;
    }

    // Queues f for the server thread. A queue of 1024 or more functions is
    // reported as a warning on every send while it lasts; nothing is refused.
    void send(std::function<void()> f);

    // Runs f on the server thread and returns when it has. An exception from
    // f is logged by the server thread and thrown again here.
    void callAndWait(const std::function<void()>& f);

    // Called by a queued function: when it returns, it is queued again at
    // the back.
    void requeueCurrent() {
        _requeue = true;
    }

protected:
    // Called once on the server thread when the serving loop starts.
    virtual void onStart() {}

private:
    void doWork() final;

    std::deque<std::function<void()>> d;
    mutex _mutex{"server"};
    std::condition_variable _workQueued;
    const std::string _name;
    bool _requeue = false;  // touched only on the server thread
};

}  // namespace telvo::task
