// The two hand-over primitives built on mutex and a condition variable.
//
// Notification hands one signal from one thread to another: a notification
// given before the wait is kept until the wait consumes it; a second one
// while the first is still pending is an internal error.
//
// NotifyAll numbers its broadcasts with tokens. A committing thread takes a
// token (nextToken) before it starts work and announces it (notifyAll) when
// the work is complete; waitForToken returns once a token at least as large
// has been announced, and waitForNext once a token issued after the call has.
// The committing thread may sleep in waitForUnreleasedWaiter until a
// waitForNext begins that no token issued so far can release, so that it
// starts the work that does at once.
//
// Both are safe to use from any number of threads; all state is kept under
// the object's own mutex, except NotifyAll::waiterCount, a racy hint. The
// waits for a notification or a token have no timeout: a waiter that is
// never released waits until the process ends. The mutex is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "telvo/foundation/mutex.h"

namespace telvo {

class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    // Fails verify "cur != lookFor" when a notification is already pending;
    // the state is then unchanged.
    void notifyOne();

    // Blocks until a notification is pending, then consumes it.
    void waitForNotification();

private:
    mutex _mutex{"Notification"};
    std::uint64_t _lookFor = 1;  // the notification the next wait consumes
    std::uint64_t _cur = 0;      // notifications given so far
    std::condition_variable _condition;
};

class NotifyAll {
public:
    using Token = std::uint64_t;

    NotifyAll() = default;
    NotifyAll(const NotifyAll&) = delete;
    NotifyAll& operator=(const NotifyAll&) = delete;

    // A token greater than every one issued before.
    Token nextToken();

    // Announces that the work of token is complete and wakes every waiter.
    // The token is stored as given, even when smaller than the last one.
    void notifyAll(Token token);

    // Returns once a token of at least this value has been announced.
    void waitForToken(Token token);

    // Returns once a token issued after this call began has been announced;
    // work already in progress, whose token is older, does not release it.
    void waitForNext();

    // Returns true once a waitForNext is under way whose fresh token is newer
    // than every token nextToken has issued (work begun now would release
    // it; at once when one already is), false after longest without one.
    bool waitForUnreleasedWaiter(std::chrono::milliseconds longest);

    // Waits begun since the last notifyAll; read without the mutex, so only a
    // hint that someone is waiting.
    std::uint32_t waiterCount() const {
        return _waiterCount.load(std::memory_order_relaxed);
    }

private:
    mutex _mutex{"NotifyAll"};
    std::condition_variable _condition;
    // Signalled when a waitForNext takes its fresh token.
    std::condition_variable _waitBegun;
    Token _doneToken = 0;
    Token _issuedToken = 0;
    // The last token nextToken issued, and the newest fresh token of a
    // waitForNext.
    Token _workToken = 0;
    Token _newestWaitToken = 0;
    std::atomic<std::uint32_t> _waiterCount{0};
};

}  // namespace telvo
