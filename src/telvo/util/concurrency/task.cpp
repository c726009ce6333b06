#include "telvo/util/concurrency/task.h"

#include <cstring>
#include <exception>

#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"

namespace telvo::task {
namespace {

// Longer thrown C texts are not trusted to be texts at all.
constexpr std::size_t kMaxThrownTextLength = 800;

// Logs the exception being handled as the failure of a function queued on
// the server of that name.
void logQueuedFunctionFailure(const std::string& serverName) {
    try {
        throw;
    } catch (const std::exception& e) {
        log() << "Server::doWork task:" << serverName << " exception:" << e.what();
    } catch (const char* p) {
        const bool readable = p && std::strlen(p) < kMaxThrownTextLength;
        log() << "Server::doWork task:" << serverName << " unknown c exception:" << (readable ? p : "?");
    } catch (...) {
        log() << "Server::doWork unknown exception task:" << serverName;
    }
}

// What goes on to the serving loop from a function of callAndWait that
// failed: its failure is logged and handed to the caller already.
struct HandedBackFailure {};

// The completion record of one callAndWait, on the caller's stack.
struct Ret {
    bool done = false;
    mutex m{"Ret"};
    std::condition_variable c;
    const std::function<void()>* f = nullptr;
    std::exception_ptr failure;

    // The done flag is set even when the function throws: the caller would
    // otherwise wait for ever. The exception is logged first, since the
    // caller that is released then owns it and may free it; the serving
    // loop learns only that the function failed.
    void runAndSignal(const std::string& serverName) {
        try {
            (*f)();
        } catch (...) {
            logQueuedFunctionFailure(serverName);
            signal(std::current_exception());
            throw HandedBackFailure();
        }
        signal(nullptr);
    }

    void signal(std::exception_ptr thrown) {
        mutex::Guard guard(m);
        failure = std::move(thrown);
        done = true;
        c.notify_all();
    }
};

}  // namespace

Task::Task() : BackgroundJob(true) {}

void Task::begin(unsigned repeatMillis) {
    _repeatMillis = repeatMillis;
    go();
}

void Task::run() {
    verify(n == 0);
    setUp();
    while (true) {
        n++;
        try {
            doWork();
        } catch (...) {
        }
        const unsigned pause = _repeatMillis;
        sleepmillis(pause);
        if (inShutdown() || _repeatMillis == 0)
            break;
    }
}

Server::Server(const std::string& name) : _name(name) {}

void Server::send(std::function<void()> f) {
    {
        mutex::Guard guard(_mutex);
        d.push_back(std::move(f));
        wassert(d.size() < 1024);
    }
    _workQueued.notify_one();
}

void Server::callAndWait(const std::function<void()>& f) {
    Ret r;
    r.f = &f;
    send([this, &r] { r.runAndSignal(_name); });
    mutex::Guard guard(r.m);
    while (!r.done)
        r.c.wait(guard.underlying());
    if (r.failure)
        std::rethrow_exception(r.failure);
}

void Server::doWork() {
    onStart();
    while (true) {
        std::function<void()> f;
        try {
            mutex::Guard guard(_mutex);
            while (d.empty())
                _workQueued.wait(guard.underlying());
            f = std::move(d.front());
            d.pop_front();
        } catch (...) {
            log() << "ERROR exception in Server:doWork?";
        }

        try {
            f();
            if (_requeue) {
                _requeue = false;
                mutex::Guard guard(_mutex);
                d.push_back(std::move(f));
            }
        } catch (const HandedBackFailure&) {
        } catch (...) {
            logQueuedFunctionFailure(_name);
        }
    }
}

}  // namespace telvo::task
