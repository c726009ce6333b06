#include "telvo/util/net/connection_threads.h"

#include <algorithm>
#include <condition_variable>
#include <utility>
#include <vector>

#include "telvo/foundation/mutex.h"
#include "telvo/platform/thread.h"

namespace telvo {

namespace {

// A thread waiting for a connection: the service handed to it, and its wake.
struct SpareThread {
    std::condition_variable wake;
    std::function<void()> service;
    bool handed = false;
};

}  // namespace

// Shared by the object and every thread it started, so that a thread still
// serving when the object goes away finds its state when it ends.
struct ConnectionThreads::State {
    explicit State(std::size_t maxSpareThreads) : maxSpare(maxSpareThreads) {}

    const std::size_t maxSpare;
    mutex lock{"ConnectionThreads"};
    // The threads waiting, the last to have started waiting last: a
    // connection goes to it, whose stack and caches its last connection
    // left warmest.
    std::vector<SpareThread*> waiting;
    bool ending = false;
};

namespace {

void serveConnections(const std::shared_ptr<ConnectionThreads::State>& state, std::function<void()> service) {
    SpareThread self;
    while (true) {
        service();
        // What the service captured (its port, its socket) goes before the
        // thread waits for the next connection.
        service = nullptr;
        mutex::Guard guard(state->lock);
        if (state->ending || state->waiting.size() >= state->maxSpare)
            return;
        self.handed = false;
        state->waiting.push_back(&self);
        self.wake.wait(guard.underlying(), [&] { return state->ending || self.handed; });
        if (!self.handed) {
            state->waiting.erase(std::find(state->waiting.begin(), state->waiting.end(), &self));
            return;
        }
        service = std::move(self.service);
    }
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t maxSpare) : _state(std::make_shared<State>(maxSpare)) {}

ConnectionThreads::~ConnectionThreads() {
    mutex::Guard guard(_state->lock);
    _state->ending = true;
    for (SpareThread* spare : _state->waiting)
        spare->wake.notify_one();
}

void ConnectionThreads::serve(std::function<void()> service) {
    {
        mutex::Guard guard(_state->lock);
        if (!_state->waiting.empty()) {
            SpareThread* const spare = _state->waiting.back();
            _state->waiting.pop_back();
            spare->service = std::move(service);
            spare->handed = true;
            // Woken under the lock: once the lock is given up the thread
            // may serve, end, and take its wake with it.
            spare->wake.notify_one();
            return;
        }
    }
    platform::startThread([state = _state, service = std::move(service)]() mutable {
        serveConnections(state, std::move(service));
    }).detach();
}

std::size_t ConnectionThreads::spareThreads() const {
    mutex::Guard guard(_state->lock);
    return _state->waiting.size();
}

}  // namespace telvo
