#include "telvo/util/net/connection_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "telvo/foundation/mutex.h"
#include "telvo/platform/thread.h"
#include "telvo/platform/word_wait.h"

namespace telvo {

// Shared by the object and every thread it started, so that a thread still
// serving when the object goes away finds its state when it ends.
struct ConnectionThreads::State {
    // A thread waiting for a connection: the service handed to it, and the
    // word it sleeps on. The word leaves kWaiting, under the lock, once: to
    // kHanded once the service is in place, or to kEnding. A handed thread
    // takes its service without the lock; it cannot end, nor wait again,
    // before it holds the lock, so the word it was woken on is still its own
    // while the thread that handed it the service still wakes it.
    struct SpareThread {
        static constexpr std::uint32_t kWaiting = 0;
        static constexpr std::uint32_t kHanded = 1;
        static constexpr std::uint32_t kEnding = 2;

        std::atomic<std::uint32_t> word{kWaiting};
        std::function<void()> service;
    };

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

using SpareThread = ConnectionThreads::State::SpareThread;

void serveConnections(const std::shared_ptr<ConnectionThreads::State>& state, std::function<void()> service) {
    SpareThread self;
    while (true) {
        service();
        // What the service captured (its port, its socket) goes before the
        // thread waits for the next connection.
        service = nullptr;
        {
            mutex::Guard guard(state->lock);
            if (state->ending || state->waiting.size() >= state->maxSpare)
                return;
            self.word.store(SpareThread::kWaiting, std::memory_order_relaxed);
            state->waiting.push_back(&self);
        }
        // A thread woken to serve takes its service without the lock: it
        // neither waits for the lock its waker still holds nor gives the
        // lock back with a wake of its own.
        std::uint32_t seen;
        while ((seen = self.word.load(std::memory_order_acquire)) == SpareThread::kWaiting)
            platform::waitWhileWordHolds(self.word, SpareThread::kWaiting);
        if (seen == SpareThread::kEnding) {
            mutex::Guard guard(state->lock);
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
    // Each thread takes itself off the list under the lock, so none ends
    // before its wake.
    for (SpareThread* spare : _state->waiting) {
        spare->word.store(SpareThread::kEnding, std::memory_order_release);
        platform::wakeOneWaiterOnWord(spare->word);
    }
}

void ConnectionThreads::serve(std::function<void()> service) {
    {
        mutex::Guard guard(_state->lock);
        if (!_state->waiting.empty()) {
            SpareThread* const spare = _state->waiting.back();
            _state->waiting.pop_back();
            spare->service = std::move(service);
            // Woken under the lock: once the lock is given up the thread
            // may serve, end, and take its word with it.
            spare->word.store(SpareThread::kHanded, std::memory_order_release);
            platform::wakeOneWaiterOnWord(spare->word);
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
