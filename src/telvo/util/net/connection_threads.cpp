#include "telvo/util/net/connection_threads.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "telvo/foundation/mutex.h"
#include "telvo/platform/thread.h"

namespace telvo {

// Shared by the object and every thread it started, so that a thread still
// serving when the object goes away finds its state when it ends.
struct ConnectionThreads::State {
    explicit State(std::size_t maxSpareThreads) : maxSpare(maxSpareThreads) {}

    const std::size_t maxSpare;
    mutex lock{"ConnectionThreads"};
    std::condition_variable handedOver;
    // Services given to spare threads and not yet taken up; never more than
    // there are spare threads, so each has a thread of its own waiting.
    std::deque<std::function<void()>> pending;
    std::size_t spare = 0;
    bool ending = false;
};

namespace {

void serveConnections(const std::shared_ptr<ConnectionThreads::State>& state, std::function<void()> service) {
    while (true) {
        service();
        // What the service captured (its port, its socket) goes before the
        // thread waits for the next connection.
        service = nullptr;
        mutex::Guard guard(state->lock);
        if (state->ending || state->spare >= state->maxSpare)
            return;
        ++state->spare;
        state->handedOver.wait(guard.underlying(), [&] { return state->ending || !state->pending.empty(); });
        --state->spare;
        if (state->pending.empty())
            return;
        service = std::move(state->pending.front());
        state->pending.pop_front();
    }
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t maxSpare) : _state(std::make_shared<State>(maxSpare)) {}

ConnectionThreads::~ConnectionThreads() {
    {
        mutex::Guard guard(_state->lock);
        _state->ending = true;
    }
    _state->handedOver.notify_all();
}

void ConnectionThreads::serve(std::function<void()> service) {
    bool handedOver = false;
    {
        mutex::Guard guard(_state->lock);
        if (_state->pending.size() < _state->spare) {
            _state->pending.push_back(std::move(service));
            handedOver = true;
        }
    }
    // Woken after the lock is given up, the spare thread finds it free.
    if (handedOver) {
        _state->handedOver.notify_one();
        return;
    }
    platform::startThread([state = _state, service = std::move(service)]() mutable {
        serveConnections(state, std::move(service));
    }).detach();
}

std::size_t ConnectionThreads::spareThreads() const {
    mutex::Guard guard(_state->lock);
    return _state->spare - _state->pending.size();
}

}  // namespace telvo
